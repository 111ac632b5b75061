// The apply: settings to the table, the narrowing and its retry, the link-local redirect.
#include "platform/netext/CaptureApply.hpp"

#include <asio/post.hpp>

#include "platform/netext/ApplicationClasses.hpp"
#include "platform/netext/ApplicationNarrowing.hpp"
#include "platform/netext/CaptureSettings.hpp"
#include "platform/netext/LinkLocalRedirect.hpp"

namespace kv::netext {

// `ports` and `run` are kept as references, so both must outlive this object; the ports are read
// anew at each apply.
CaptureApply::CaptureApply(NETransparentProxyProvider::executor_type providerStrand,
                           std::shared_ptr<CaptureSettings> settings, std::shared_ptr<ApplicationNarrowing> narrowing,
                           std::shared_ptr<LinkLocalRedirect> linkLocal, const CaptureRulesetConfig& ports,
                           TunnelRun& run)
    : providerStrand_(std::move(providerStrand)),
      settings_(std::move(settings)),
      narrowing_(std::move(narrowing)),
      linkLocal_(std::move(linkLocal)),
      ports_(ports),
      run_(run) {}

// The check for a running tunnel is made on the strand when the posted work runs, not at the time
// of the call, so a tunnel that stopped in between still answers notRunning.
void CaptureApply::applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                                 std::function<void(std::optional<kv::Error>)> completion) {
    asio::post(providerStrand_,
               [self = share(), settings = std::move(settings), completion = std::move(completion)]() mutable {
                   if (!self->run_.takesSettings())
                       return completion(captureError(CaptureErrorCode::notRunning, "The tunnel is not running"));
                   self->apply(std::move(settings), true, std::move(completion));
               });
}

// One pass classifies, loads the table, returns to the provider strand, narrows and then reports.
// A refused narrowing starts a second pass with `byClass` false and the same settings; that pass
// cannot start a third.
void CaptureApply::apply(std::optional<NETransparentProxyNetworkSettings> settings, bool byClass,
                         std::function<void(std::optional<kv::Error>)> completion) {
    // A copy, so that this pass's marks do not end up in the shared ports.
    auto config = ports_;
    // Has to come before `settings` is moved into the load below.
    auto classes = byClass && settings ? narrowing_->classify(settings->applicationRules) : ApplicationClasses{};
    config.applicationMarks = classes.marks;
    settings_->apply(
        std::move(settings), std::move(config),
        [self = share(), byClass, classes = std::move(classes), completion = std::move(completion)](
            std::optional<kv::Error> error, std::optional<NETransparentProxyNetworkSettings> applied) mutable {
            asio::post(
                self->providerStrand_, [self, byClass, applied = std::move(applied), classes = std::move(classes),
                                        completion = std::move(completion), error = std::move(error)]() mutable {
                    // A table that captures by marks no socket carries would miss the named
                    // applications, hence the reload without classes. The second pass calls
                    // narrow() as well, with empty classes, and goes on whatever it returns.
                    if (!error && applied && !self->narrowing_->narrow(classes, applied->applicationRules) && byClass)
                        return self->apply(std::move(applied), false, std::move(completion));
                    // `error` is moved only in the completion, after the last test of it.
                    if (!error) self->linkLocal_->apply(self->settings_->dnsCaptured(), self->ports_.bypassMark);
                    if (!error) self->run_.applied(std::move(applied));
                    completion(std::move(error));
                });
        });
}

bool CaptureApply::capturesHostNames() const { return settings_->learning().capturesHostNames(); }

void CaptureApply::learnHostAddresses(ResolvedAddresses resolved, std::function<void()> done) {
    settings_->learn(std::move(resolved), std::move(done));
}

}  // namespace kv::netext
