// The negotiation queue on a manual clock: a host whose capture list and ICE change while a
// client answers every offer late, in order.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "main/negotiation_queue.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel_host::NegotiationQueue;
using vantrel_host::OfferPlan;
using vantrel_shared::types::Uuid;
using Clock = NegotiationQueue::Clock;
using Verdict = NegotiationQueue::AnswerVerdict;

// One client and what it has been sent: each offer with the capture list it carried (for offers
// made through the media path) and whether it restarted ICE. The client answers each offer
// `answer_delay` after it was sent, in order.
struct Session {
  explicit Session(Clock::duration answer_delay) : answer_delay(answer_delay) {
    queue.first_offer(client);
    queue.offer_sent(client, now);
    offers.push_back({{}, false, false, now});
  }

  struct Offer {
    std::set<int> tracks;
    bool ice_restart;
    bool media;
    Clock::time_point sent_at;
  };

  // Lets time pass in steps of 10 ms: the worker makes each offer it is told to, the client
  // answers when its delay has passed.
  void run_for(Clock::duration span) {
    const auto end = now + span;
    while (now < end) {
      now += 10ms;
      if (answered < offers.size() && now >= offers[answered].sent_at + answer_delay) {
        const Verdict verdict = queue.answer_arrived(client);
        if (verdict != Verdict::Apply) ++rejected;
        queue.answer_applied(client, true);
        ++answered;
      }
      auto step = queue.next(client, now);
      if (!step.offer) continue;
      if (step.offer->media_path && step.offer->media) media = true;
      offers.push_back({step.offer->media_path ? capture : std::set<int>{}, step.offer->ice_restart, step.offer->media_path, now});
      queue.offer_sent(client, now);
      // Never two offers out: the previous one has been answered.
      EXPECT_EQ(answered, offers.size() - 1) << "an offer went out before the one before it was answered";
    }
  }

  void select(int window) {
    capture.insert(window);
    queue.tracks_changed();
  }
  void deselect(int window) {
    capture.erase(window);
    queue.tracks_changed();
  }

  Clock::duration answer_delay;
  Clock::time_point now{Clock::duration(std::chrono::hours(1))};
  NegotiationQueue queue;
  Uuid client = Uuid::random();
  std::set<int> capture = {1};
  std::deque<Offer> offers;
  std::size_t answered = 0;
  int rejected = 0;
  bool media = false;
};

// A change that crosses an offer still waiting for its answer: the offer out is of the first
// kind, the change of the second. The change reaches the client in the offer after the answer,
// none of the client's answers is refused, the client ends with the tracks of the capture list,
// and a restart asked for is made.
TEST(NegotiationQueue, AChangeWhileAnOfferAwaitsItsAnswerFollowsTheAnswer) {
  struct Case {
    const char* name;
    std::function<void(Session&)> first, second;
  };
  const auto restart = [](Session& s) { s.queue.request_ice_restart(s.client); };
  const std::vector<Case> cases = {
      {"deselect->select", [](Session& s) { s.deselect(2); }, [](Session& s) { s.select(2); }},
      {"select->deselect", [](Session& s) { s.select(3); }, [](Session& s) { s.deselect(3); }},
      {"ICE restart->media offer", restart, [](Session& s) { s.select(3); }},
      {"media offer->ICE restart", [](Session& s) { s.select(3); }, restart},
  };
  for (const auto& c : cases) {
    for (const auto delay : {300ms, 1500ms}) {
      SCOPED_TRACE(std::string(c.name) + ", answers " + std::to_string(delay.count()) + " ms late");
      Session s(delay);
      s.queue.request_mode(s.client, true);
      s.select(2);
      s.run_for(4s);  // in media mode, every offer answered
      ASSERT_EQ(s.answered, s.offers.size());
      const auto settled = s.offers.size();
      c.first(s);
      s.run_for(270ms);
      ASSERT_EQ(s.offers.size(), settled + 1) << "the first change was not offered at once";
      ASSERT_EQ(s.answered, settled);
      c.second(s);
      s.run_for(10s);

      EXPECT_EQ(s.rejected, 0);
      EXPECT_EQ(s.answered, s.offers.size());
      ASSERT_EQ(s.offers.size(), settled + 2) << "one offer for each change";
      EXPECT_GE(s.offers.back().sent_at, s.offers[settled].sent_at + delay) << "sent before the answer";
      EXPECT_EQ(s.offers.back().tracks, s.capture) << "the client ends with other tracks than the capture list";
      for (std::size_t i = 1; i < s.offers.size(); ++i) {
        EXPECT_TRUE(s.offers[i].media) << "an offer to a media client without its track list";
        EXPECT_GE(s.offers[i].sent_at - s.offers[i - 1].sent_at, 250ms);
      }
      const bool restart_first = std::string(c.name).starts_with("ICE");
      const bool restart_second = std::string(c.name).ends_with("restart");
      EXPECT_EQ(s.offers[settled].ice_restart, restart_first);
      EXPECT_EQ(s.offers[settled + 1].ice_restart, restart_second);
    }
  }
}

// A burst of selection changes (one member clicking as fast as the host lets it) costs each
// client an offer per 250 ms at most, and the last offer has the last capture list.
TEST(NegotiationQueue, ABurstOfChangesIsCoalesced) {
  Session s(50ms);
  s.queue.request_mode(s.client, true);
  s.run_for(1s);
  const auto before = s.offers.size();
  for (int i = 0; i < 10; ++i) {
    if (i % 2) s.deselect(5);
    else s.select(5);
    s.run_for(100ms);
  }
  s.run_for(1s);
  EXPECT_LE(s.offers.size() - before, 5u);  // 2 s of changes and settling
  EXPECT_EQ(s.offers.back().tracks, s.capture);
  EXPECT_EQ(s.rejected, 0);
}

TEST(NegotiationQueue, AnswersCountOnlyWhileAnOfferAwaitsOne) {
  NegotiationQueue queue;
  const Uuid client = Uuid::random();
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_EQ(queue.answer_arrived(client), Verdict::UnknownClient);
  queue.first_offer(client);
  EXPECT_EQ(queue.answer_arrived(client), Verdict::NoOfferOut) << "the offer is still being made";
  queue.offer_sent(client, t0);
  // An answer the connection refuses leaves the offer waiting; the next one is taken.
  ASSERT_EQ(queue.answer_arrived(client), Verdict::Apply);
  EXPECT_EQ(queue.answer_arrived(client), Verdict::NoOfferOut) << "two answers applied at once";
  queue.answer_applied(client, false);
  ASSERT_EQ(queue.answer_arrived(client), Verdict::Apply);
  queue.answer_applied(client, true);
  EXPECT_EQ(queue.answer_arrived(client), Verdict::NoOfferOut) << "a second answer to one offer";
  // A media request before the first offer's answer waits for it, and its offer carries the
  // reply.
  NegotiationQueue second;
  second.first_offer(client);
  second.offer_sent(client, t0);
  EXPECT_EQ(second.media_clients(), 0u);
  second.request_mode(client, true);
  EXPECT_EQ(second.media_mode(client), true);
  EXPECT_EQ(second.media_clients(), 1u) << "a client on its way to media mode counts against the cap";
  EXPECT_FALSE(second.next(client, t0 + 1s).offer);
  ASSERT_EQ(second.answer_arrived(client), Verdict::Apply);
  second.answer_applied(client, true);
  auto step = second.next(client, t0 + 1s);
  ASSERT_TRUE(step.offer);
  EXPECT_EQ(*step.offer, (OfferPlan{true, true, false, true}));
  // A failed offer leaves the client where it was.
  second.offer_failed(client, false);
  EXPECT_EQ(second.media_mode(client), false);
  EXPECT_EQ(second.media_clients(), 0u);
  EXPECT_FALSE(second.next(client, t0 + 2s).offer);
  second.forget(client);
  EXPECT_EQ(second.media_mode(client), std::nullopt);
}

// An answer that never comes holds the next offer back for the answer timeout only; that offer
// takes up what the lost one carried.
TEST(NegotiationQueue, AnOfferLeftUnansweredGivesWayAfterTheTimeout) {
  NegotiationQueue queue;
  const Uuid client = Uuid::random();
  const auto t0 = Clock::time_point{} + 1h;
  queue.first_offer(client);
  queue.offer_sent(client, t0);
  queue.request_ice_restart(client);
  auto step = queue.next(client, t0 + 1s);
  EXPECT_FALSE(step.offer);
  ASSERT_TRUE(step.wake_at);
  EXPECT_EQ(*step.wake_at, t0 + 10s);
  step = queue.next(client, t0 + 10s);
  ASSERT_TRUE(step.offer);
  EXPECT_TRUE(step.offer->ice_restart);
  queue.offer_sent(client, t0 + 10s);
  // Unanswered too; the next restart asked for comes with the tracks of a media request.
  queue.request_mode(client, true);
  EXPECT_FALSE(queue.next(client, t0 + 15s).offer);
  step = queue.next(client, t0 + 20s);
  ASSERT_TRUE(step.offer);
  EXPECT_EQ(*step.offer, (OfferPlan{true, true, true, true}));
  // Nothing marked: an offer out waits for its answer however long it takes.
  queue.offer_sent(client, t0 + 20s);
  EXPECT_EQ(queue.next(client, t0 + 1h).wake_at, std::nullopt);
  EXPECT_EQ(queue.answer_arrived(client), Verdict::Apply);
}

}  // namespace
