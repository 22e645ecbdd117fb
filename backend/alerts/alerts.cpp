// The alerts' thread: rules read and watched, publications matched, the
// outbox written and delivered from. Everything but the hand-over and the
// attempts' callbacks runs on it, so the engine's state needs no lock.

#include "alerts/alerts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "alerts/matcher.hpp"
#include "alerts/outbox.hpp"
#include "platform/log/escape.hpp"
#include "platform/log/log.hpp"
#include "publication/filter.hpp"

namespace dealfeed::alerts {
namespace {

namespace log = platform::log;
namespace client = platform::client;
using Clock = std::chrono::system_clock;
using platform::metrics::Counter;
using platform::metrics::Gauge;
using platform::metrics::Registry;

// Publications waiting to be matched, past which the oldest is dropped: the
// next one still holds the topics that stayed.
constexpr std::size_t kMaxWaitingPublications = 4;
// How long a disabled channel's messages wait before they are looked at again.
constexpr std::chrono::minutes kDisabledPause{5};
// Attempts failed in a row, past which /healthz names the channel.
constexpr int kFailingAfter = 3;
constexpr std::chrono::seconds kBacklogEvery{2};
constexpr std::chrono::hours kForgetEvery{1};
// Finished messages are kept this long (for operators looking at the store).
constexpr std::chrono::hours kKeepFinished{24 * 7};
// What alerted is kept this long in the store: past the life of any listing.
constexpr std::chrono::hours kKeepAlerted{24 * 30};

// Times in the outbox are wall-clock milliseconds since the epoch, as they must outlive a restart.
// Pauses and paces inside the process use the steady clock instead.
std::int64_t ms(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Two marks that differ mean the rules file changed. Device and inode are part of it, so a file
// replaced by a rename is noticed even if size and time came out the same.
struct FileMark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileMark&) const = default;
};

// A failed stat gives the default mark. A file that stays missing therefore compares equal to
// itself and is not read again at each check, while one that appears or vanishes counts as
// changed.
FileMark markOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Attempts allowed per paceKey: a token bucket.
struct Bucket {
  // Fractions are kept between calls: at one attempt per second, 300 ms are worth 0.3 of a token.
  double tokens = 0;
  std::chrono::steady_clock::time_point filled{};
  bool started = false;
  // The receiver asked for a pause (Retry-After, a spent rate limit).
  std::chrono::steady_clock::time_point blockedUntil{};

  // True when an attempt may go now; else `next` is when one may.
  bool take(const Channel::Pace& pace, std::chrono::steady_clock::time_point now,
            std::chrono::steady_clock::time_point& next) {
    // The receiver's pause comes before the pace, and even before the no-pace case below.
    // Returning here leaves `filled` alone, so the paused time still earns tokens, up to the
    // burst.
    if (now < blockedUntil) {
      next = blockedUntil;
      return false;
    }
    // A burst below one would cap the tokens under the 1 that an attempt costs, and nothing would
    // ever go.
    const double burst = std::max(pace.burst, 1);
    // An interval of zero or less means no pace, and must not reach the division below.
    if (pace.interval.count() <= 0) return true;
    const double interval = std::chrono::duration<double>(pace.interval).count();
    // The first use starts with a full bucket, so `burst` attempts may go at once.
    if (!started) {
      started = true;
      tokens = burst;
      filled = now;
    }
    tokens =
        std::min(burst, tokens + std::chrono::duration<double>(now - filled).count() / interval);
    filled = now;
    if (tokens >= 1) {
      tokens -= 1;
      return true;
    }
    // The wait is for the missing part of one token: with 0.25 tokens and an interval of 3 s, (1 -
    // 0.25) * 3 gives 2.25 s.
    next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>((1 - tokens) * interval));
    return false;
  }
};

}  // namespace

// What crosses threads, guarded by `mutex`. It is held through a shared_ptr, because the
// publications' listener and the attempts' callbacks keep weak pointers to it and may run after
// the Alerts object is gone.
struct Alerts::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Set once by the destructor and not taken back.
  bool stopping = false;
  bool reloadAsked = false;
  // Gives the wait's condition something to see. Without it a bare notify would find nothing to do
  // and the thread would go back to sleep.
  bool woken = false;
  std::deque<std::shared_ptr<const Publication>> publications;
  // Message id and the client's answer, queued by the attempts' callbacks for the engine's thread
  // to judge.
  std::deque<std::pair<std::string, client::Result>> results;

  // Read by /healthz and figures().
  Figures figures;
  std::string store;  // redacted address, or empty
  Outbox::Backlog backlog;
  std::vector<std::pair<std::string, std::string>> failing;  // channel, last reason
  std::vector<std::string> disabled;

  // The flag is set under the lock, so it cannot slip in between the thread's look at its
  // condition and its going to sleep.
  void notify() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    changed.notify_all();
  }
};

// The state behind the thread. Outcomes are turned into queued writes by judge(), and step()
// carries them out, matches the waiting publications and delivers what is due, in that order.
// Nothing here takes a lock except to touch `shared_`.
class Alerts::Engine {
 public:
  // Runs on the thread that builds the Alerts, before run() starts, so a bad rules file or a store
  // that does not open ends in an exception to the caller.
  Engine(Inputs inputs, Shared& shared)
      : in_(std::move(inputs)), shared_(shared), matcher_(in_.forumWebURL) {
    registry_ = in_.metrics;
    // With a registry of its own the engine needs no null check wherever it counts.
    if (registry_ == nullptr) {
      ownRegistry_ = std::make_unique<Registry>();
      registry_ = ownRegistry_.get();
    }
    pendingGauge_ = &registry_->gauge("dealfeed_alerts_pending_messages",
                                      "Alert messages not yet delivered nor given up.");
    oldestGauge_ = &registry_->gauge("dealfeed_alerts_oldest_pending_seconds",
                                     "Age of the oldest alert message not yet delivered.");

    // The mark is taken before the file is read. An edit that lands between the two then shows as
    // a change at the next check, where the other order would miss it.
    mark_ = markOf(in_.rulesFile);
    lastCheck_ = in_.clock->steadyNow();
    auto rules = loadRules(in_.rulesFile, in_.bases, in_.env);
    if (auto* problem = std::get_if<std::string>(&rules)) {
      throw RulesError("invalid ALERTS_FILE: " + log::escapeControls(*problem));
    }
    if (in_.store) {
      outbox_ = storeOutbox(*in_.store);
    } else {
      outbox_ = memoryOutbox();
      log::warn(
          "alerts without DATABASE_URL: what alerted and what is owed is kept in memory only, "
          "forgotten at a restart");
    }
    // The matcher learns what was already alerted before it sees a publication. Otherwise a
    // restart would announce the topics still on the list again.
    for (auto& [rule, topic] : outbox_->alerted()) matcher_.alerted(rule, topic);
    take(std::get<RuleSet>(std::move(rules)), false);
    std::lock_guard lock(shared_.mutex);
    shared_.store = in_.store ? in_.store->redacted : "";
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<const Publication>> publications;
      std::vector<std::pair<std::string, client::Result>> results;
      bool reloadAsked = false;
      {
        std::unique_lock lock(shared_.mutex);
        // sleepFor() is worked out anew on each round, so a store's pause or a bucket's next token
        // sets how long this wait may last.
        shared_.changed.wait_for(lock, sleepFor(), [&] {
          return shared_.stopping || shared_.woken || !shared_.publications.empty() ||
                 !shared_.results.empty() || shared_.reloadAsked;
        });
        if (shared_.stopping) {
          results.assign(std::make_move_iterator(shared_.results.begin()),
                         std::make_move_iterator(shared_.results.end()));
          shared_.results.clear();
          // judge() takes this same mutex, which is not recursive: calling stop() with it still
          // held would deadlock.
          lock.unlock();
          stop(results);
          return;
        }
        shared_.woken = false;
        // The queues are emptied under the lock and worked on without it, so publishers and
        // callbacks do not wait for matching or for the store.
        publications.assign(shared_.publications.begin(), shared_.publications.end());
        shared_.publications.clear();
        results.assign(std::make_move_iterator(shared_.results.begin()),
                       std::make_move_iterator(shared_.results.end()));
        shared_.results.clear();
        // Several reload() calls made before this round end in a single reading of the file.
        reloadAsked = std::exchange(shared_.reloadAsked, false);
      }
      const auto steady = in_.clock->steadyNow();
      if (reloadAsked || steady - lastCheck_ >= in_.timing.checkFileEvery) {
        lastCheck_ = steady;
        const FileMark mark = markOf(in_.rulesFile);
        if (reloadAsked || !(mark == mark_)) {
          // The mark is kept even if the new rules turn out invalid, so a broken file is reported
          // once per change and not at each check.
          mark_ = mark;
          reloadRules();
        }
      }
      // Publications pile up here while the store is down, since step() removes one only after it
      // was matched. That is why the limit applies to this queue too.
      for (auto& p : publications) waiting_.push_back(std::move(p));
      while (waiting_.size() > kMaxWaitingPublications) waiting_.pop_front();
      // Judged before step(), so that the outcomes are written and their places in flight are free
      // again before new messages are claimed.
      for (auto& [id, result] : results) judge(id, result);
      step();
      std::lock_guard lock(shared_.mutex);
      ++shared_.figures.steps;
    }
  }

 private:
  struct InFlight {
    Delivery delivery;
    Channel channel;
  };

  // What is known at a stop reaches the store: outcomes already in (else a
  // restart sends a delivered message again after its lease), and the claims
  // on messages not sent given back (else they wait out their lease). What is
  // still under way keeps its claim: it may have arrived.
  void stop(std::vector<std::pair<std::string, client::Result>>& results) {
    for (auto& [id, result] : results) judge(id, result);
    const std::int64_t now = ms(in_.clock->now());
    // Due at once and with the attempts unchanged: waiting for a pace was not an attempt.
    for (const Ready& r : ready_) {
      writes_.push_back([id = r.delivery.id, attempts = r.delivery.attempts, now](Outbox& o) {
        o.postpone(id, attempts, now, "given back at a stop");
      });
    }
    ready_.clear();
    // An exception leaving the thread's function would end the process. Whatever is left in the
    // queue after a failure is given up here.
    try {
      while (!writes_.empty()) {
        writes_.front()(*outbox_);
        writes_.pop_front();
      }
    } catch (const std::exception& e) {
      log::warn("alerts: the store failed at a stop: {}", log::escapeControls(e.what()));
    }
  }

  std::chrono::milliseconds sleepFor() const {
    // A failed store is tried again after a pause that grows; a publication
    // or an attempt's outcome still wakes the thread at once.
    if (storeDown_) return storeBackoff_;
    auto longest = in_.timing.longestSleep;
    // Messages held for their pace wake the thread when the first bucket has a token. Rounding up
    // keeps it from waking a fraction of a millisecond early and finding the bucket still short.
    if (!ready_.empty()) {
      const auto untilPace =
          std::chrono::ceil<std::chrono::milliseconds>(nextPace_ - in_.clock->steadyNow());
      longest = std::min(longest, untilPace);
    }
    // The pace may already have come due, which makes the difference zero or negative. One
    // millisecond is the least the thread sleeps.
    return std::max(longest, std::chrono::milliseconds(1));
  }

  // On a problem nothing is touched: the rules, the counters and the disabled channels stay as
  // they were.
  void reloadRules() {
    auto rules = loadRules(in_.rulesFile, in_.bases, in_.env);
    if (auto* problem = std::get_if<std::string>(&rules)) {
      log::error("invalid ALERTS_FILE: {}; the previous rules stay", log::escapeControls(*problem));
      return;
    }
    take(std::get<RuleSet>(std::move(rules)), true);
  }

  // A rule keeps what it alerted by its name, whatever its match becomes: a
  // topic told of once is not told of again because a rule was edited.
  void take(RuleSet rules, bool reloaded) {
    // This may free the previous rule set, into which byName_ still points. Nothing may look a
    // rule up before byName_ is filled again below.
    rules_ = std::make_shared<const RuleSet>(std::move(rules));
    matcher_.setRules(rules_);
    // One counter per rule, in the rules' order, as match() picks them by the rule's index.
    matchCounters_.clear();
    byName_.clear();
    std::unordered_set<std::string_view> distinct;
    for (const Rule& rule : rules_->rules) {
      matchCounters_.push_back(&registry_->counter("dealfeed_alerts_matches_total",
                                                   "Topics that matched a rule for the first time.",
                                                   {{"rule", rule.name}}));
      byName_.emplace(rule.name, &rule);
      distinct.insert(rule.filterKey);
    }
    // A reload is the way back for a disabled channel, since its URL may have been mended. The
    // buckets are kept, so a pause a receiver asked for outlives the reload.
    disabled_.clear();
    log::info("alerts: {} rules ({} distinct matches) from {}", rules_->rules.size(),
              distinct.size(), log::escapeControls(in_.rulesFile));
    std::lock_guard lock(shared_.mutex);
    shared_.figures.rules = rules_->rules.size();
    if (reloaded) ++shared_.figures.reloads;
    shared_.disabled.clear();
  }

  // The pointer holds until the next take(). Null means that the rule was removed or renamed after
  // the message was made.
  const Rule* findRule(const std::string& name) const {
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
  }
  static const Channel* channelOf(const Rule& rule, std::string_view redacted) {
    for (const Channel& c : rule.channels) {
      if (c.redacted() == redacted) return &c;
    }
    return nullptr;
  }

  // One round of work against the store. An exception ends the round, and what was not finished
  // stays queued for the next one.
  void step() {
    const auto steady = in_.clock->steadyNow();
    try {
      // A write leaves the queue only after it succeeded, so a store that fails sees the same
      // write again first, and the outcomes keep their order.
      while (!writes_.empty()) {
        writes_.front()(*outbox_);
        writes_.pop_front();
      }
      // Popped after the match for the same reason: a publication whose messages could not be
      // added is matched again.
      while (!waiting_.empty()) {
        match(*waiting_.front());
        waiting_.pop_front();
      }
      deliver();
      // The flag forces the first reading, whatever the steady clock's starting value. The time is
      // noted before the read, so a failing one is not repeated at once.
      if (steady - lastBacklog_ >= kBacklogEvery || !backlogRead_) {
        backlogRead_ = true;
        lastBacklog_ = steady;
        readBacklog();
      }
      if (steady - lastForget_ >= kForgetEvery) {
        lastForget_ = steady;
        const auto wall = in_.clock->now();
        outbox_->forget(ms(wall - kKeepFinished), ms(wall - kKeepAlerted));
        matcher_.forget(steady, in_.timing.forgetAfter);
      }
      // Reaching this line means that no store call of this round threw.
      if (storeDown_) {
        storeDown_ = false;
        log::warn("alerts: the store is available again");
      }
      storeBackoff_ = in_.timing.longestSleep;
    } catch (const std::exception& e) {
      // Logged when the store goes down, not at each failed try after that.
      if (!storeDown_) {
        storeDown_ = true;
        log::warn("alerts: the store failed: {}", log::escapeControls(e.what()));
      }
      // With the default timing a good round leaves 1 s, so failures in a row give 2, 4, 8, 16 and
      // then 30 s. The inner max keeps the upper bound from falling below the lower one, which
      // std::clamp requires.
      storeBackoff_ = std::clamp(storeBackoff_ * 2, in_.timing.longestSleep,
                                 std::max(in_.timing.longestStoreRetry, in_.timing.longestSleep));
    }
  }

  void match(const Publication& publication) {
    std::vector<std::size_t> ruleOf;
    // ruleOf receives the indexes of the rules that matched, used below to pick their counters.
    const std::vector<NewMatch> found = matcher_.match(publication, &ruleOf);
    if (!found.empty()) {
      // The outbox comes first. If add() throws, the matcher has not been told, and the same
      // matches are found again on the next round.
      const std::size_t added = outbox_->add(found, ms(in_.clock->now()));
      matcher_.alerted(found);
      for (const std::size_t r : ruleOf) matchCounters_[r]->add();
      std::lock_guard lock(shared_.mutex);
      // Counts what the outbox took as new, while the per-rule counters count what the matcher
      // found.
      shared_.figures.matches += added;
    }
    std::lock_guard lock(shared_.mutex);
    ++shared_.figures.publications;
  }

  void deliver() {
    const Clock::time_point wall = in_.clock->now();
    const std::int64_t now = ms(wall);
    // Claimed and sent messages share one allowance. This test also keeps the unsigned subtraction
    // below from wrapping around.
    if (ready_.size() + inFlight_.size() < in_.maxInFlight) {
      auto claimed = outbox_->claim(now, now + in_.timing.lease.count(),
                                    in_.maxInFlight - ready_.size() - inFlight_.size());
      for (Delivery& d : claimed) {
        // An attempt can outlast its lease, and then the claim hands the message out again. It is
        // still under way here, so a second copy is not sent.
        if (inFlight_.contains(d.id)) continue;
        // Held past its lease (the store away meanwhile): claimed anew, still one.
        const auto held = std::find_if(ready_.begin(), ready_.end(),
                                       [&](const Ready& r) { return r.delivery.id == d.id; });
        if (held != ready_.end()) {
          *held = {std::move(d), now};
        } else {
          ready_.push_back({std::move(d), now});
        }
      }
    }
    const auto steady = in_.clock->steadyNow();
    std::deque<Ready> held;
    // The latest wake-up if no message is held; each bucket that refuses below can bring it
    // forward.
    nextPace_ = steady + in_.timing.longestSleep;
    while (!ready_.empty()) {
      Delivery d = std::move(ready_.front().delivery);
      const std::int64_t claimedAt = ready_.front().claimedAt;
      ready_.pop_front();
      // Looked up on each round, since a reload may have removed the rule or the channel while the
      // message waited.
      const Rule* rule = findRule(d.rule);
      const Channel* channel = rule ? channelOf(*rule, d.channel) : nullptr;
      if (channel == nullptr) {
        log::debug("alerts: message {} dropped: its rule or channel is gone", d.id);
        outbox_->abandon(d.id, "no longer in the rules");
        continue;
      }
      // This check and the next come before the bucket, so a message that will not be sent uses up
      // no token.
      if (now - d.createdAt > in_.timing.giveUpAfter.count()) {
        giveUp(d, *channel, "undelivered too long");
        continue;
      }
      if (disabled_.contains(channel->redacted())) {
        outbox_->postpone(d.id, d.attempts, now + std::chrono::milliseconds(kDisabledPause).count(),
                          "channel disabled");
        continue;
      }
      std::chrono::steady_clock::time_point next{};
      // The bucket belongs to the receiver, not to the rule: channels with the same paceKey share
      // their tokens and their pauses.
      if (!buckets_[channel->paceKey()].take(channel->pace(), steady, next)) {
        // A claim held for a slow receiver is given back before it lapses, so
        // that no other replica takes the message while this one still may send it.
        if (now - claimedAt > in_.timing.lease.count() / 2) {
          outbox_->postpone(d.id, d.attempts, now, "waiting for its receiver's pace");
          continue;
        }
        nextPace_ = std::min(nextPace_, next);
        held.push_back({std::move(d), claimedAt});
        continue;
      }
      send(std::move(d), *channel, wall);
    }
    // Held messages were collected in order, so the oldest is again the first to ask for a token.
    ready_ = std::move(held);
  }

  void send(Delivery d, const Channel& channel, Clock::time_point now) {
    AlertMessage message{d.id, d.rule, d.topics};
    client::Request request = channel.request(message, now);
    // Copied before `d` is moved into inFlight_, because the callback needs it as well.
    const std::string id = d.id;
    // The channel is stored by value: a reload may free the rule set it came from before the
    // outcome arrives.
    inFlight_.emplace(id, InFlight{std::move(d), channel});
    {
      std::lock_guard lock(shared_.mutex);
      ++shared_.figures.attempts;
      shared_.figures.inFlight = inFlight_.size();
    }
    // The callback holds no ownership, so an outcome that comes after the Alerts object is gone is
    // simply dropped.
    std::weak_ptr<Shared> weak = self_;
    in_.sender.send(std::move(request), [weak, id](client::Result result) {
      if (auto shared = weak.lock()) {
        {
          // Only queued here. The client may call back from a thread of its own, and the engine's
          // state belongs to the alerts' thread.
          std::lock_guard lock(shared->mutex);
          shared->results.emplace_back(id, std::move(result));
        }
        shared->changed.notify_all();
      }
    });
  }

  // Turns one outcome into a queued write, and updates the figures, the failing list and the
  // receiver's pause. It does not touch the store, so it also works while the store is down.
  void judge(const std::string& id, const client::Result& result) {
    auto it = inFlight_.find(id);
    if (it == inFlight_.end()) return;
    InFlight f = std::move(it->second);
    inFlight_.erase(it);
    const Clock::time_point wall = in_.clock->now();
    const std::int64_t now = ms(wall);
    const Attempt attempt = f.channel.judge(result, wall);
    const std::string channel = f.channel.redacted();
    const std::string why = log::escapeControls(attempt.why);
    // This can come with a delivered message too: Discord announces a spent bucket on a success.
    if (attempt.retryAfter) {
      // Every message to that receiver waits, not only this one.
      Bucket& bucket = buckets_[f.channel.paceKey()];
      // The later time wins, so a short pause cannot cut a longer one that was asked for before.
      bucket.blockedUntil =
          std::max(bucket.blockedUntil, in_.clock->steadyNow() + *attempt.retryAfter);
    }
    switch (attempt.kind) {
      case Attempt::Kind::Delivered: {
        count(f.channel, "delivered");
        failures_.erase(channel);
        writes_.push_back([id](Outbox& o) { o.delivered(id, 0); });
        // The lock ends with the case's braces. It has to, as publishChannels() below takes the
        // same mutex.
        std::lock_guard lock(shared_.mutex);
        ++shared_.figures.delivered;
        break;
      }
      case Attempt::Kind::Retry: {
        count(f.channel, "retry");
        auto& failing = failures_[channel];
        ++failing.first;
        failing.second = why;
        // The attempt just judged is counted, so the first failure asks for backoff(1).
        const int attempts = f.delivery.attempts + 1;
        auto pause = backoff(attempts);
        if (attempt.retryAfter) {
          pause = std::max<std::chrono::milliseconds>(pause, *attempt.retryAfter);
        }
        // The last attempt is at the give-up time, unless the receiver asks
        // to wait past it.
        const std::int64_t giveUpAt = f.delivery.createdAt + in_.timing.giveUpAfter.count();
        if (now >= giveUpAt ||
            (attempt.retryAfter &&
             now + std::chrono::milliseconds(*attempt.retryAfter).count() > giveUpAt)) {
          giveUp(f.delivery, f.channel, why);
          break;
        }
        // With a limit of 24 h, a message 23 h old whose pause is 2 h is due again in 1 h.
        const std::int64_t due = std::min(now + pause.count(), giveUpAt);
        log::debug("alerts: {} to {}: {}; again in {} ms", id, channel, why, due - now);
        writes_.push_back(
            [id, attempts, due, why](Outbox& o) { o.postpone(id, attempts, due, why); });
        break;
      }
      case Attempt::Kind::Disable: {
        count(f.channel, "disabled");
        // insert() tells whether the channel was still on, so several messages failing together
        // log this once.
        if (disabled_.insert(channel).second) {
          log::error("alerts: channel {} disabled until the rules are reloaded: {}", channel, why);
        }
        writes_.push_back([id, attempts = f.delivery.attempts + 1,
                           due = now + std::chrono::milliseconds(kDisabledPause).count(),
                           why](Outbox& o) { o.postpone(id, attempts, due, why); });
        break;
      }
    }
    publishChannels();
    std::lock_guard lock(shared_.mutex);
    shared_.figures.inFlight = inFlight_.size();
  }

  // Called for a message that grew too old while waiting, and for a failed attempt with no time
  // left for another. The outbox learns of it through writes_, at the latest in the next round
  // that reaches the store.
  void giveUp(const Delivery& d, const Channel& channel, const std::string& why) {
    count(channel, "abandoned");
    log::warn("alerts: gave up on message {} of rule \"{}\" to {} after {} attempts: {}", d.id,
              log::escapeControls(d.rule), channel.redacted(), d.attempts + 1, why);
    writes_.push_back([id = d.id, why](Outbox& o) { o.abandon(id, why); });
  }

  // With the defaults: 5 s after the first failure, then 10, 20 and so on to 5120 s after the
  // eleventh, and 7200 s from the twelfth. The loop ends once the longest is reached, so a large
  // count cannot overflow. The jitter comes after the cap, so a wait can reach 2 h 24 min.
  std::chrono::milliseconds backoff(int attempts) {
    auto pause = in_.timing.firstRetry;
    for (int i = 1; i < attempts && pause < in_.timing.longestRetry; ++i) pause *= 2;
    pause = std::min(pause, in_.timing.longestRetry);
    // Up to a fifth more, so that replicas and channels that failed together drift apart.
    std::uniform_real_distribution<double> jitter(1.0, 1.2);
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(pause.count()) * jitter(random_)));
  }

  void count(const Channel& channel, std::string_view outcome) {
    const std::string key = std::string(channel.kindName()) + '/' + std::string(outcome);
    // The registry is asked once per kind and outcome, and the pointer is kept for later attempts.
    auto [at, made] = deliveries_.try_emplace(key, nullptr);
    if (made) {
      at->second = &registry_->counter(
          "dealfeed_alerts_attempts_total", "Alert delivery attempts, by channel kind and outcome.",
          {{"kind", std::string(channel.kindName())}, {"outcome", std::string(outcome)}});
    }
    at->second->add();
  }

  void publishChannels() {
    // Built before the lock is taken, so /healthz waits only for the swap.
    std::vector<std::pair<std::string, std::string>> failing;
    for (const auto& [channel, f] : failures_) {
      if (f.first >= kFailingAfter) failing.emplace_back(channel, f.second);
    }
    std::lock_guard lock(shared_.mutex);
    shared_.failing = std::move(failing);
    shared_.disabled.assign(disabled_.begin(), disabled_.end());
  }

  void readBacklog() {
    const Outbox::Backlog b = outbox_->backlog();
    pendingGauge_->set(static_cast<double>(b.pending));
    // Zero when nothing is pending, and also when the oldest message bears a time ahead of this
    // clock.
    oldestGauge_->set(
        b.oldestCreated
            ? std::max<double>(
                  0, static_cast<double>(ms(in_.clock->now()) - *b.oldestCreated) / 1000.0)
            : 0);
    std::lock_guard lock(shared_.mutex);
    shared_.backlog = b;
  }

 public:
  // Set by the Alerts constructor before the thread starts, for the attempts' callbacks.
  std::weak_ptr<Shared> self_;

 private:
  Inputs in_;
  // Alerts declares its shared_ptr before the engine, so this outlives the engine.
  Shared& shared_;
  std::unique_ptr<Registry> ownRegistry_;
  Registry* registry_ = nullptr;
  Gauge* pendingGauge_ = nullptr;
  Gauge* oldestGauge_ = nullptr;
  std::vector<Counter*> matchCounters_;
  std::map<std::string, Counter*> deliveries_;

  FileMark mark_;
  std::chrono::steady_clock::time_point lastCheck_{};
  std::shared_ptr<const RuleSet> rules_;
  // Points into *rules_, and is rebuilt whenever rules_ changes.
  std::unordered_map<std::string, const Rule*> byName_;
  Matcher matcher_;
  std::unique_ptr<Outbox> outbox_;
  std::deque<std::shared_ptr<const Publication>> waiting_;
  std::deque<std::function<void(Outbox&)>> writes_;  // outcomes not yet in the outbox
  struct Ready {
    Delivery delivery;
    std::int64_t claimedAt;  // ms since the epoch
  };
  std::deque<Ready> ready_;  // claimed, waiting for their pace
  std::unordered_map<std::string, InFlight> inFlight_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point nextPace_{};
  std::set<std::string> disabled_;
  std::map<std::string, std::pair<int, std::string>> failures_;  // in a row, last reason
  std::mt19937_64 random_{std::random_device{}()};
  bool storeDown_ = false;
  std::chrono::milliseconds storeBackoff_{1};
  bool backlogRead_ = false;
  std::chrono::steady_clock::time_point lastBacklog_{};
  // Starts at the present, so the first forgetting comes an hour after the start and not in the
  // first round.
  std::chrono::steady_clock::time_point lastForget_ = std::chrono::steady_clock::now();
};

Alerts::Alerts(Inputs inputs) : shared_(std::make_shared<Shared>()) {
  // Taken before `inputs` is moved from. It refers to the caller's object, which the listener goes
  // on using.
  Publications& publications = inputs.publications;
  // The step that can throw comes first, before a listener is registered or a thread is running.
  engine_ = std::make_unique<Engine>(std::move(inputs), *shared_);
  engine_->self_ = shared_;
  std::weak_ptr<Shared> weak = shared_;
  publications.onPublished([weak, &publications](const Publication& current, const Publication*) {
    const auto shared = weak.lock();
    if (!shared) return;
    // The listener runs right after the swap, so the latest is `current`;
    // a copy only were it not.
    auto held = publications.load();
    // Compared by address: the shared pointer usually is `current`, which spares copying a whole
    // publication.
    if (held.get() != &current) held = std::make_shared<const Publication>(current);
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping) return;
      shared->publications.push_back(std::move(held));
      // The engine may be busy in a long round or with a slow store, so the queue is bounded here
      // as well.
      while (shared->publications.size() > kMaxWaitingPublications) {
        shared->publications.pop_front();
      }
    }
    shared->changed.notify_all();
  });
  // Started last, as run() uses self_. A publication that came in meanwhile is waiting in the
  // queue.
  thread_ = std::thread([this] { engine_->run(); });
}

// Waits for the engine's last writes, including a store call under way. The join has to come
// before the members go: destroying a joinable std::thread ends the process.
Alerts::~Alerts() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Returns at once. What is wrong with the file is told in the log, as the reading happens on the
// alerts' thread.
void Alerts::reload() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->reloadAsked = true;
  }
  shared_->changed.notify_all();
}

void Alerts::wake() {
  shared_->notify();
}

Alerts::Figures Alerts::figures() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->figures;
}

// Shows what the thread last published and asks the store nothing. The pending count is therefore
// as old as the last successful backlog reading.
void Alerts::writeHealth(platform::json::Writer& out) const {
  std::lock_guard lock(shared_->mutex);
  const Shared& s = *shared_;
  out.beginObject();
  out.key("rules");
  out.uint64(s.figures.rules);
  out.key("store");
  // Null tells an operator that the alerts are kept in memory only.
  if (s.store.empty()) {
    out.null();
  } else {
    out.string(s.store);
  }
  out.key("pending");
  out.uint64(s.backlog.pending);
  out.key("delivered");
  out.uint64(s.figures.delivered);
  out.key("failing");
  out.beginArray();
  for (const auto& [channel, why] : s.failing) {
    out.beginObject();
    out.key("channel");
    out.string(channel);
    out.key("last_error");
    out.string(why);
    out.endObject();
  }
  out.endArray();
  out.key("disabled");
  out.beginArray();
  for (const std::string& channel : s.disabled) out.string(channel);
  out.endArray();
  out.endObject();
}

}  // namespace dealfeed::alerts
