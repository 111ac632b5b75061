/*
 * Takes a system extension from its activation request through the proxy configuration to a
 * working link, and disables that configuration again on quitting. installAndConnect queues
 * completions and starts installationTask, which runs the activation, start() and connectExtension
 * in that order, then either answers the queue or asks the user about a retry. The system's
 * answers come back through RequestDelegate and are matched to the current Run by a generation
 * number, so answers to an earlier activation have no effect. The coroutines wait with time bounds
 * and check the lifetime_ token after each wait before touching members. stop() lets a running
 * start finish first, because both save the same configuration.
 */
#include "app/Ext/Lifecycle/ExtensionInstaller.hpp"

#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"
#include "app/Ext/XPCClient.hpp"
#include "platform/activation/ActivationError.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace kv::app {

namespace {

using kv::activation::ReplacementAction;
using kv::activation::Request;
using kv::activation::RequestResult;
using Error = ExtensionInstaller::InstallationError;
using Result = ExtensionInstaller::InstallationResult;

constexpr std::string_view kAlreadyInstalling = "扩展安装已在进行中，等待当前安装结果";
// Added to outer waits so that the inner time-out, which knows the precise cause, ends first. With
// an activation time-out of 30 s the surrounding wait lasts 31 s.
constexpr auto kSlack = std::chrono::seconds(1);
/// Errors of the extension's provider itself, as its control socket passes them on.
constexpr std::string_view kProviderDomain = "TransparentProxyProvider";

Result failedWith(Error error, std::string cause) { return Result::failed(error, std::move(cause)); }

// The {:g} format drops trailing zeros: 30000 ms gives "30" and 1500 ms gives "1.5".
std::string secondsText(std::chrono::milliseconds duration) {
    return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

// The failure handed out wherever a quit cuts an installation short; it is a kv::Error, not an
// InstallationError.
kv::Error quitting() { return kv::Error{"ExtensionInstaller", 1, "the application is quitting"}; }

}  // namespace

// These names reach the log, the journal and the final dialog, so renaming one changes what users
// see.
std::string_view caseName(ExtensionInstaller::InstallationError error) {
    switch (error) {
        case Error::installationFailed: return "installationFailed";
        case Error::connectionFailed: return "connectionFailed";
        case Error::systemExtensionNotAllowed: return "systemExtensionNotAllowed";
        case Error::userRejected: return "userRejected";
        case Error::unknownError: return "unknownError";
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets a
    // compiler warn when a new case is not handled.
    return "unknownError";
}

// Picks the most specific text there is: the explicit cause, then the description of a kv::Error,
// then the case name. A success without a cause gives an empty string.
std::string ExtensionInstaller::InstallationResult::describedCause() const {
    if (!cause.empty() || !failure) return cause;
    if (const auto* error = std::get_if<kv::Error>(&*failure)) return error->description;
    return printedForm(*failure);
}

// An InstallationError prints as its bare case name, for example "connectionFailed"; a kv::Error
// prints as its full text. The reason behind a case name has to come from describedCause().
std::string printedForm(const ExtensionInstaller::Failure& failure) {
    if (const auto* error = std::get_if<Error>(&failure)) return std::string(caseName(*error));
    return std::get<kv::Error>(failure).text();
}

void XPCClientInstallerLink::connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                                              std::function<void(bool)> completion) {
    client_.connectExtension(std::move(delegate), std::move(completion));
}

void XPCClientInstallerLink::stop() { client_.stop(); }

// The system's requests hold the installer's delegate weakly: once the installer is gone its
// answers are dropped.
class ExtensionInstaller::RequestDelegate final : public kv::activation::RequestDelegate {
public:
    explicit RequestDelegate(ExtensionInstaller& installer) : installer_(installer) {}
    void requestNeedsUserApproval(const Request& request) override { installer_.requestNeedsUserApproval(request); }
    void requestDidFinish(const Request& request, RequestResult result) override {
        installer_.requestDidFinish(request, result);
    }
    void requestDidFail(const Request& request, const kv::Error& error) override {
        installer_.requestDidFail(request, error);
    }
    ReplacementAction actionForReplacing(const Request& request, const kv::activation::ExtensionProperties& existing,
                                         const kv::activation::ExtensionProperties& replacement) override {
        return installer_.actionForReplacing(request, existing, replacement);
    }

private:
    // A plain reference, valid because the installer owns this delegate through requestDelegate_.
    // Holding the delegate by a shared pointer beyond the installer's life would leave it
    // dangling.
    ExtensionInstaller& installer_;
};

// Passing *this before construction ends is fine here, since the delegate's constructor only
// stores the reference and calls nothing on it.
ExtensionInstaller::ExtensionInstaller(Settings settings, Services services)
    : settings_(std::move(settings)),
      services_(std::move(services)),
      requestDelegate_(std::make_shared<RequestDelegate>(*this)) {}

// Cancels the token that the coroutines, timers and posted calls hold or were created with; those
// that resume later see it and return without touching the destroyed members.
ExtensionInstaller::~ExtensionInstaller() { lifetime_.cancel(); }

std::string ExtensionInstaller::extensionIdentifierFor(std::string_view applicationIdentifier) {
    return std::string(applicationIdentifier) + ".ext";
}

// ---- installation

void ExtensionInstaller::installAndConnect(int maxRetries, InstallationCompletion completion, bool askUser) {
    // While quitting, the completion is answered at once and is not queued.
    if (isTerminating_) {
        KV_INFO(services_.log, "应用正在退出，不再安装扩展");
        if (completion) completion(Result::failed(quitting()));
        return;
    }
    if (completion) pendingCompletionHandlers_.push_back(std::move(completion));
    // A call during a running installation only adds its completion to the queue: it shares that
    // installation's outcome, and its own maxRetries and askUser are ignored.
    if (isInstalling_) {
        KV_INFO(services_.log, std::string(kAlreadyInstalling));
        return;
    }
    isInstalling_ = true;
    installationTask(maxRetries, askUser);
}

void ExtensionInstaller::completePendingInstallations(const InstallationResult& result) {
    // The list is emptied before the first handler runs. A handler may call installAndConnect
    // again, which appends to the member list; iterating over that list directly would then be
    // invalidated.
    auto handlers = std::exchange(pendingCompletionHandlers_, {});
    for (auto& handler : handlers) handler(result);
}

// One attempt: activation and configuration, then the link, then the outcome. The caller must have
// set isInstalling_ already; it is cleared here before the outcome is passed on.
kv::task::Task ExtensionInstaller::installationTask(int maxRetries, bool askUser) {
    const auto alive = lifetime_.token();
    auto& scheduler = services_.scheduler;
    // The bound is the sum of the two waits inside runTask. With 30 s for activation and 10 s for
    // configuration, those are 30 + 1 and 2 * 10 + 1 seconds, together 52 s, which is the value
    // computed here.
    auto [runWait, runReply] = kv::task::expectReply<InstallationResult>(
        settings_.activationTimeout + 2 * settings_.configurationTimeout + 2 * kSlack, alive, scheduler);
    run([runReply = runReply](const InstallationResult& result) { runReply.reply(result); });
    const auto ran = co_await runWait;
    if (alive.isCancelled()) co_return;
    InstallationResult result =
        ran.replied() ? *ran.value : failedWith(Error::installationFailed, "激活没有在时限内结束");
    // A quit may have begun while the activation ran; its success then becomes a failure so that
    // no link is opened.
    if (isTerminating_ && result.succeeded()) result = Result::failed(quitting());

    if (result.succeeded()) {
        // The link bounds its handshake itself; this bound only keeps the wait finite.
        auto [linkWait, linkReply] =
            kv::task::expectReply<InstallationResult>(settings_.configurationTimeout, alive, scheduler);
        connectExtension([linkReply = linkReply](const InstallationResult& linked) { linkReply.reply(linked); });
        const auto linked = co_await linkWait;
        if (alive.isCancelled()) co_return;
        result = linked.replied() ? *linked.value : failedWith(Error::connectionFailed, "与扩展的连接没有在时限内建立");
    }

    // Idle before anyone hears of the outcome, so that a completion may start the next installation.
    isInstalling_ = false;
    if (result.succeeded()) {
        KV_INFO(services_.log, "扩展安装和连接成功完成");
        completePendingInstallations(result);
        co_return;
    }
    // A copy, because the posted dialog runs after this coroutine's result may be gone.
    const Failure error = *result.failure;
    // Has to come before the dialogs, which read the lastFailureCause_ set by it.
    reportFailure(result, maxRetries);
    if (isTerminating_ || !askUser) {
        // Nobody is asked: while quitting, or for a caller that decides on its own retries.
        completePendingInstallations(result);
        co_return;
    }
    // No retries left: the callers get the failure right away and do not wait for the user to
    // answer the dialog. With maxRetries 2 there are at most three attempts, run with 2, 1 and 0,
    // and the last failure ends here.
    if (maxRetries <= 0) {
        completePendingInstallations(result);
        kv::task::postToMainThread([this, alive, error] {
            if (!alive.isCancelled()) showRetryFailedDialog(error);
        });
    } else {
        // The completions stay queued for the retry's outcome.
        kv::task::postToMainThread([this, alive, maxRetries] {
            if (!alive.isCancelled()) showInstallationFailedAlert(maxRetries);
        });
    }
}

// Keeps the cause for the dialogs, then writes the log and the journal. The cause is left out of
// the log line when it equals the printed form, and the journal's retry count is clamped at 0 for
// callers that pass a negative number.
void ExtensionInstaller::reportFailure(const InstallationResult& result, int maxRetries) {
    lastFailureCause_ = result.describedCause();
    const std::string printed = printedForm(*result.failure);
    KV_ERROR(services_.log, "扩展安装失败: " + printed +
                                (lastFailureCause_ == printed ? std::string() : "，原因: " + lastFailureCause_));
    // The journal is optional; without one the log line is the only record.
    if (!services_.journal) return;
    services_.journal->logEvent(
        EventType::errorOccurred, EventSource::extensionInstaller, "扩展安装失败: " + lastFailureCause_,
        EventDetails{
            {"错误", printed}, {"原因", lastFailureCause_}, {"剩余重试次数", std::to_string(std::max(maxRetries, 0))}},
        EventSeverity::error);
}

// ---- activation

void ExtensionInstaller::run(InstallationCompletion completion) { runTask(std::move(completion)); }

// Performs the activation and then start(), and calls the completion once unless the installer is
// destroyed meanwhile. The system's answer arrives through the delegate methods, which reply to
// the deliverer stored in run_.
kv::task::Task ExtensionInstaller::runTask(InstallationCompletion completion) {
    const auto alive = lifetime_.token();
    auto& scheduler = services_.scheduler;
    KV_DEBUG(services_.log, "extensionInstaller run");
    // Tells this run apart from earlier ones. If run 7 was replaced by run 8, a late answer to a
    // request of run 7 finds 7 recorded against the current 8 and is ignored.
    const std::uint64_t generation = nextGeneration_++;
    run_.reset();  // the previous run, its deliverer and its time-outs go
    run_.emplace(Run{});
    run_->generation = generation;

    // The activation time-out decides; the wait's own bound only keeps it finite.
    auto [wait, deliverer] =
        kv::task::expectReply<InstallationResult>(settings_.activationTimeout + kSlack, alive, scheduler);
    run_->installationCompletion = deliverer;
    // Sets the completed flag before replying, as deliverByRule does, so that a system answer
    // arriving later is dropped. The generation check keeps a timer of an earlier run from ending
    // this one.
    run_->activationTimeout = scheduler.schedule(settings_.activationTimeout, [this, generation] {
        if (!run_ || run_->generation != generation || run_->hasCompletedInstallation) return;
        run_->hasCompletedInstallation = true;
        KV_ERROR(services_.log, "Extension installation timed out");
        complete(*run_, failedWith(Error::installationFailed,
                                   "激活请求在 " + secondsText(settings_.activationTimeout) + " 秒内没有结果"));
    });
    // Only now, with run_ and its deliverer in place: an answer that came during the submission
    // would otherwise find no run to deliver to.
    submit(Request::activation(settings_.extensionIdentifier));
    KV_DEBUG(services_.log, "system extension activation request submitted");

    const auto activated = co_await wait;
    if (alive.isCancelled()) co_return;
    if (!activated.replied()) {
        completion(failedWith(Error::installationFailed, "激活请求没有结果"));
        co_return;
    }
    if (!activated.value->succeeded()) {
        completion(*activated.value);
        co_return;
    }
    // Checked again after the wait: start() saves the configuration as enabled, which must not
    // begin once the application is quitting.
    if (isTerminating_) {
        KV_INFO(services_.log, "应用正在退出，不再启动代理配置");
        completion(Result::failed(quitting()));
        co_return;
    }
    // Covers the two bounded steps of startTask, saving the configuration and starting the tunnel,
    // plus the slack. A configuration time-out of 10 s gives 21 s.
    auto [startWait, startReply] =
        kv::task::expectReply<std::optional<kv::Error>>(2 * settings_.configurationTimeout + kSlack, alive, scheduler);
    start([startReply = startReply](std::optional<kv::Error> error) { startReply.reply(std::move(error)); });
    // Two layers: whether a reply came at all, and within the reply an optional error that is
    // empty on success. Hence the double dereference when the error is passed on.
    const auto started = co_await startWait;
    if (alive.isCancelled()) co_return;
    if (!started.replied())
        completion(Result::failed(kv::activation::makeError(kv::activation::ErrorCode::timedOut,
                                                            "the proxy configuration did not start in time")));
    else if (*started.value)
        completion(Result::failed(**started.value));
    else
        completion(Result::success());
}

void ExtensionInstaller::submit(const Request& request) {
    // Recorded before the request is handed over, so that runOf can already match an answer given
    // during the call.
    requestGenerations_[request.id] = run_ ? run_->generation : 0;
    services_.extensionManager.submitRequest(request, requestDelegate_);
}

// Returns null for an unknown request or one of an earlier run, and callers must check for it. The
// pointer is into run_ and is good only until the next runTask replaces that run.
ExtensionInstaller::Run* ExtensionInstaller::runOf(const Request& request) {
    const auto found = requestGenerations_.find(request.id);
    if (found != requestGenerations_.end() && run_ && run_->generation == found->second) return &*run_;
    KV_DEBUG(services_.log, fmt::format("Ignoring the answer to request {} of an earlier activation", request.id));
    return nullptr;
}

// The first result wins; anything later for the same run is dropped.
void ExtensionInstaller::deliverByRule(Run& run, const InstallationResult& result) {
    if (run.hasCompletedInstallation) return;
    run.hasCompletedInstallation = true;
    complete(run, result);
}

// Does not check or set hasCompletedInstallation. Callers set it first, or go through
// deliverByRule, otherwise a second result could be delivered.
void ExtensionInstaller::complete(Run& run, const InstallationResult& result) {
    run.activationTimeout.cancel();
    run.reactivationTimeout.cancel();
    if (run.installationCompletion) run.installationCompletion->reply(result);
}

void ExtensionInstaller::requestNeedsUserApproval(const Request&) {
    // The activation time-out keeps running while the user decides.
    KV_DEBUG(services_.log, "requestNeedsUserApproval");
}

void ExtensionInstaller::requestDidFinish(const Request& request, RequestResult result) {
    Run* run = runOf(request);
    // Erased after runOf, which needs the entry. This answer ends the request, unlike the
    // replacement question, which leaves the entry in place.
    requestGenerations_.erase(request.id);
    if (!run || run->hasCompletedInstallation) return;
    switch (result) {
        case RequestResult::completed:
            KV_INFO(services_.log, "系统扩展安装成功");
            deliverByRule(*run, Result::success());
            return;
        case RequestResult::willCompleteAfterReboot:
            KV_INFO(services_.log, "系统扩展需要重启后完成安装");
            deliverByRule(*run, failedWith(Error::installationFailed, "系统扩展需要重启后完成安装"));
            return;
    }
    // For a result value outside the two known ones, which the system could hand over as a plain
    // number.
    KV_ERROR(services_.log, "未知的系统扩展安装结果");
    deliverByRule(*run, failedWith(Error::unknownError, "未知的系统扩展安装结果"));
}

void ExtensionInstaller::requestDidFail(const Request& request, const kv::Error& error) {
    Run* run = runOf(request);
    requestGenerations_.erase(request.id);
    if (!run) return;
    // actionForReplacing answered cancel because the versions match, and a cancelled request ends
    // as a failure. The wanted extension is already installed, so the run succeeds, whatever the
    // error says.
    if (run->retainedExistingExtension) {
        KV_INFO(services_.log, "系统扩展版本未变化，保留现有扩展并继续连接");
        deliverByRule(*run, Result::success());
        return;
    }
    if (run->hasCompletedInstallation) return;
    run->hasCompletedInstallation = true;
    KV_DEBUG(services_.log, "didFailWithError: " + error.text());
    // The codes below have a meaning only in the activation's own error domain; the same number
    // from another domain must not be mapped.
    if (error.domain != kv::activation::kErrorDomain) {
        complete(*run, failedWith(Error::unknownError, error.text()));
        return;
    }
    switch (error.code) {
        case 1: complete(*run, failedWith(Error::userRejected, error.description)); return;
        case 2: complete(*run, failedWith(Error::systemExtensionNotAllowed, error.description)); return;
        case 4:
            // Not the activation's result: the installed extension is deactivated first.
            run->extensionExists = true;
            // Undoes the flag set above. With it still set, requestDidFinish would drop the answer
            // to the deactivation request.
            run->hasCompletedInstallation = false;
            reactivateExtension();
            return;
        default: complete(*run, failedWith(Error::installationFailed, error.description)); return;
    }
}

// The system asks this in the middle of an activation. Different version texts replace the
// installed extension; equal ones keep it. "2.0" and "2.00" count as different.
ReplacementAction ExtensionInstaller::actionForReplacing(const Request& request,
                                                         const kv::activation::ExtensionProperties& existing,
                                                         const kv::activation::ExtensionProperties& replacement) {
    Run* run = runOf(request);
    if (!run) return ReplacementAction::cancel;  // nothing of an abandoned run is replaced
    KV_DEBUG(services_.log, "系统询问是否替换现有扩展");
    KV_INFO(services_.log, "现有扩展版本: " + existing.bundleVersion + ", 新扩展版本: " + replacement.bundleVersion);
    // Exact text comparison: there is no version order, a lower new version replaces too.
    if (existing.bundleVersion != replacement.bundleVersion) {
        KV_INFO(services_.log,
                "✅ [RELEASE模式] 版本不同，替换扩展: " + existing.bundleVersion + " → " + replacement.bundleVersion);
        return ReplacementAction::replace;
    }
    // Remembered for requestDidFail, which turns the failure that follows the cancel into a
    // success.
    run->retainedExistingExtension = true;
    KV_INFO(services_.log, "⏭️ [RELEASE模式] 版本相同，保留现有扩展");
    return ReplacementAction::cancel;
}

void ExtensionInstaller::reactivateExtension() {
    KV_DEBUG(services_.log, "Attempting to reactivate existing extension");
    if (!run_) return;
    const std::uint64_t generation = run_->generation;
    // Belongs to this run: it goes when the run is delivered or replaced.
    run_->reactivationTimeout = services_.scheduler.schedule(settings_.activationTimeout, [this, generation] {
        if (!run_ || run_->generation != generation || run_->hasCompletedInstallation) return;
        run_->hasCompletedInstallation = true;
        KV_ERROR(services_.log, "Extension reactivation timed out");
        complete(*run_,
                 failedWith(Error::installationFailed,
                            "停用现有扩展的请求在 " + secondsText(settings_.activationTimeout) + " 秒内没有结果"));
    });
    submit(Request::deactivation(settings_.extensionIdentifier));
}

// ---- configuration and link

kv::task::ReplyWait<std::optional<kv::Error>> ExtensionInstaller::save(
    kv::activation::TransparentProxyConfiguration& configuration) {
    auto [wait, replier] = kv::task::expectReply<std::optional<kv::Error>>(settings_.configurationTimeout,
                                                                           lifetime_.token(), services_.scheduler);
    services_.proxyManager.saveToPreferences(
        configuration, [replier = replier](std::optional<kv::Error> error) { replier.reply(std::move(error)); });
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(wait);
}

void ExtensionInstaller::start(std::function<void(std::optional<kv::Error>)> completion) {
    startTask(std::move(completion));
}

namespace {
kv::Error timedOut(std::string_view step) {
    return kv::activation::makeError(kv::activation::ErrorCode::timedOut,
                                     std::string(step) + " did not finish in time");
}
}  // namespace

// Finds or creates the proxy configuration, saves it as enabled, reads it back and starts the
// tunnel. While the installer lives, leaving this coroutine must go through the wrapped
// completion, or startInFlight_ stays set and stop() waits until its bound runs out.
kv::task::Task ExtensionInstaller::startTask(std::function<void(std::optional<kv::Error>)> outcome) {
    const auto alive = lifetime_.token();
    KV_INFO(services_.log, "ExtensionInstaller::start");
    // A quit's stop waits for this start to end, so that its disable comes last.
    startInFlight_ = true;
    // Clears the flag and wakes a waiting stop before passing the outcome on. The waiters are
    // taken out of the member first, so each is called once.
    auto completion = [this, alive, outcome = std::move(outcome)](std::optional<kv::Error> error) {
        if (!alive.isCancelled()) {
            startInFlight_ = false;
            for (auto& waiter : std::exchange(startEndWaiters_, {})) waiter();
        }
        outcome(std::move(error));
    };
    auto& manager = services_.proxyManager;
    auto loaded = manager.loadAllFromPreferences();
    if (auto* error = std::get_if<kv::Error>(&loaded)) {
        completion(*error);
        co_return;
    }
    auto& all = std::get<std::vector<kv::activation::TransparentProxyConfiguration>>(loaded);
    // Matches by the provider's identifier and skips configurations without a protocol. Reusing
    // the match avoids saving a second configuration at each start; with no match a fresh one is
    // used.
    auto chosen = std::find_if(all.begin(), all.end(), [&](const auto& c) {
        return c.protocolConfiguration &&
               c.protocolConfiguration->providerBundleIdentifier == settings_.extensionIdentifier;
    });
    kv::activation::TransparentProxyConfiguration configuration =
        chosen != all.end() ? *chosen : kv::activation::TransparentProxyConfiguration{};
    // Written for a reused configuration too, so that stale protocol settings do not survive.
    configuration.protocolConfiguration =
        kv::activation::TunnelProviderProtocol{settings_.extensionIdentifier, "127.0.0.1", false};
    configuration.localizedDescription = "Kestrelvane Extension";
    configuration.enabled = true;

    auto saving = save(configuration);
    const auto saved = co_await saving;
    if (alive.isCancelled()) co_return;
    // A missing reply and a reply with an error both end the start; only the second has an error
    // to pass on, the first gets a time-out error.
    if (!saved.replied() || *saved.value) {
        completion(saved.replied() ? **saved.value : timedOut("saving the proxy configuration"));
        co_return;
    }
    // Reads the configuration back after the save, so that the tunnel starts with the stored form.
    if (auto error = manager.loadFromPreferences(configuration)) {
        completion(*error);
        co_return;
    }
    // A quit may have begun during the save. The tunnel is not started, and ending here releases a
    // stopTask that waits to disable what was just saved.
    if (isTerminating_) {
        completion(quitting());
        co_return;
    }
    auto [tunnelWait, tunnelReply] =
        kv::task::expectReply<std::optional<kv::Error>>(settings_.configurationTimeout, alive, services_.scheduler);
    manager.startTunnel(configuration, [tunnelReply = tunnelReply](std::optional<kv::Error> error) {
        tunnelReply.reply(std::move(error));
    });
    const auto tunnel = co_await tunnelWait;
    if (alive.isCancelled()) co_return;
    if (!tunnel.replied()) {
        completion(timedOut("starting the tunnel"));
        co_return;
    }
    if (const auto& error = *tunnel.value) {
        // The tunnel start returns once the extension took it; the provider's own start (which
        // fails until a profile arrives over the link) is not part of it.
        if (error->domain != kProviderDomain) {
            completion(*error);
            co_return;
        }
        KV_WARNING(services_.log, "The tunnel provider did not start yet: " + error->text());
    }
    KV_DEBUG(services_.log, "VPN Tunnel started.");
    completion(std::nullopt);
}

// Reports the link's outcome first and loads the available configurations afterwards in a separate
// main-thread call, so that loading neither delays nor fails the installation. An answer after the
// installer's end is dropped without calling the completion.
void ExtensionInstaller::connectExtension(InstallationCompletion completion) {
    const auto alive = lifetime_.token();
    services_.link.connectExtension(services_.pushDelegate,
                                    [this, alive, completion = std::move(completion)](bool connected) {
                                        if (alive.isCancelled()) return;
                                        if (!connected) {
                                            completion(failedWith(Error::connectionFailed, "没有建立与扩展的连接"));
                                            return;
                                        }
                                        completion(Result::success());
                                        // Not awaited by the installation.
                                        kv::task::postToMainThread([this, alive] {
                                            if (!alive.isCancelled()) services_.host.loadAvailableConfigs();
                                        });
                                    });
}

void ExtensionInstaller::stop(std::function<void(std::optional<kv::Error>)> completion) {
    stopTask(std::move(completion));
}

// The order matters. A start in flight saves enabled = true, so the configurations are loaded and
// disabled only after it has ended; otherwise its save could come last and leave the proxy
// enabled.
kv::task::Task ExtensionInstaller::stopTask(std::function<void(std::optional<kv::Error>)> completion) {
    const auto alive = lifetime_.token();
    beginTermination();
    services_.link.stop();
    if (startInFlight_) {
        auto [startEnded, replier] =
            kv::task::expectReply<bool>(2 * settings_.configurationTimeout + kSlack, alive, services_.scheduler);
        startEndWaiters_.push_back([replier = replier] { replier.reply(true); });
        // Whether the start ended or the bound ran out does not matter here; the configuration is
        // disabled in both cases.
        co_await startEnded;
        if (alive.isCancelled()) co_return;
    }
    // Loaded after the wait, so that a configuration the start has just created is found too.
    auto loaded = services_.proxyManager.loadAllFromPreferences();
    if (auto* error = std::get_if<kv::Error>(&loaded)) {
        completion(*error);
        co_return;
    }
    auto& all = std::get<std::vector<kv::activation::TransparentProxyConfiguration>>(loaded);
    // The configuration start() chose, not whichever was saved first.
    auto ours = std::find_if(all.begin(), all.end(), [&](const auto& c) {
        return c.protocolConfiguration &&
               c.protocolConfiguration->providerBundleIdentifier == settings_.extensionIdentifier;
    });
    // With no configuration of this extension there is nothing to disable, which counts as
    // success.
    if (ours == all.end()) {
        completion(std::nullopt);
        co_return;
    }
    kv::activation::TransparentProxyConfiguration configuration = *ours;
    configuration.enabled = false;
    auto saving = save(configuration);
    const auto saved = co_await saving;
    if (alive.isCancelled()) co_return;
    // An empty optional in the reply means success; a missing reply becomes a time-out error.
    completion(saved.replied() ? *saved.value : std::optional(timedOut("disabling the proxy configuration")));
}

// ---- dialogs

void ExtensionInstaller::showInstallationFailedAlert(int maxRetries) {
    std::string text = "网络扩展意外停止。是否重新启动？";
    if (!lastFailureCause_.empty()) text += "\n原因：" + lastFailureCause_;
    const int answer = services_.alerts.runModal(
        Alert{"网络扩展异常", std::move(text), AlertStyle::warning, {"重新启动", "退出应用"}});
    if (answer != kAlertFirstButtonReturn) {
        services_.host.terminate();
        return;
    }
    // The state is checked again because it can change before the user answers: a quit may have
    // begun, or another installAndConnect may have started, since isInstalling_ was cleared before
    // the dialog. That installation then answers the queued completions as well.
    if (isTerminating_) return;
    if (isInstalling_) {
        KV_INFO(services_.log, std::string(kAlreadyInstalling));
        return;
    }
    isInstalling_ = true;
    // Uses up one retry; a retry is always allowed to ask the user again, since only such a caller
    // gets here.
    installationTask(maxRetries - 1, true);
}

// The last dialog, after the retries are used up. The cause is added only to an InstallationError,
// whose printed form is a bare case name; a kv::Error already prints its own text. Both buttons
// lead to the end of the process, the first after exporting the logs.
void ExtensionInstaller::showRetryFailedDialog(const Failure& error) {
    const int answer = services_.alerts.runModal(
        Alert{"重试安装扩展失败",
              "无法重新安装网络扩展：" + printedForm(error) + "。\n请检查系统设置或重新安装应用。" +
                  (std::holds_alternative<Error>(error) && !lastFailureCause_.empty() ? "\n原因：" + lastFailureCause_
                                                                                      : std::string()),
              AlertStyle::critical,
              {"导出日志", "退出应用"}});
    if (answer != kAlertFirstButtonReturn) {
        services_.host.exitProcess(0);
        return;
    }
    const auto alive = lifetime_.token();
    // The process exits only in this callback, once the export has finished. A failed export is
    // shown to the user first, and the exit follows just the same.
    services_.host.exportLogs([this, alive](InstallerHost::ExportResult exported) {
        if (alive.isCancelled()) return;
        if (const auto* path = std::get_if<std::string>(&exported)) {
            KV_INFO(services_.log, "导出日志成功: " + *path);
        } else {
            services_.alerts.runModal(Alert{"导出日志失败",
                                            "无法导出诊断日志：" + std::get<kv::Error>(exported).text(),
                                            AlertStyle::critical,
                                            {"确定"}});
        }
        services_.host.exitProcess(0);
    });
}

}  // namespace kv::app
