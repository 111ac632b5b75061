/*
 * Converts between clock time points and fixed-layout ISO 8601 text. Writing splits the time into
 * a calendar day and the time left within it. Reading checks length and separators first, then
 * each field's digits and range, then the calendar day, and last whether the clock can hold the
 * result. A failure at any step gives nothing.
 */
#include "platform/base/JsonDate.hpp"

#include <fmt/format.h>

namespace kv::json {

namespace {
// Digits at text[pos, pos+count) as a number, or -1.
int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
    // The caller must know that the range lies inside the text; parseDate's length check ensures
    // it. A sign or blank counts as a non-digit, so no field can be negative.
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}
}  // namespace

std::string formatDate(Date date) {
    using namespace std::chrono;
    // floor, not a plain cast, keeps times before 1970 right: half a second before the epoch
    // becomes second -1, on day -1, and prints as 1969-12-31T23:59:59Z.
    auto secs = floor<seconds>(date);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss<seconds> time{secs - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::optional<Date> parseDate(std::string_view text) {
    using namespace std::chrono;
    // yyyy-MM-ddTHH:mm:ss followed by Z or ±hh:mm
    if (text.size() != 20 && text.size() != 25) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    int y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
    int h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
    int offsetMinutes = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z') return std::nullopt;
    } else {
        if ((text[19] != '+' && text[19] != '-') || text[22] != ':') return std::nullopt;
        int oh = digitsAt(text, 20, 2), om = digitsAt(text, 23, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
        offsetMinutes = (oh * 60 + om) * (text[19] == '-' ? -1 : 1);
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Month and day ranges are checked only here, leap years included: month 13 or 30 February
    // ends here.
    if (!ymd.ok()) return std::nullopt;
    // The text gives local time, so the offset is taken away: 12:00:00+02:00 is 10:00:00 UTC, and
    // 12:00:00-05:30 is 17:30:00.
    sys_seconds utc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
    // The clock counts in a finer unit; refuse what it cannot hold instead of overflowing.
    constexpr auto limit = duration_cast<seconds>(Date::duration::max()) - seconds{1};
    if (utc.time_since_epoch() > limit || utc.time_since_epoch() < -limit) return std::nullopt;
    return time_point_cast<Date::duration>(utc);
}

}  // namespace kv::json
