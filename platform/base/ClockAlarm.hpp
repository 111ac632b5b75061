#pragma once
// A call a clock moved by hand makes when its time comes (kv::Clock::alarm); dropping it
// cancels the call.

namespace kv {

class ClockAlarm {
public:
    virtual ~ClockAlarm() = default;
};

}  // namespace kv
