// Fault rules: which request they hit, how often, how they reshape a reply,
// and their command-line form.
#include <gtest/gtest.h>

#include <csignal>

#include "faults.h"

namespace {

using sim::Bytes;
using sim::Fault;
using sim::FaultType;

// Follows a fault from choice to effect to text form. A FaultPlan is asked through take() with a
// request's kind, its overall number and optionally its place among requests of that kind, and the
// order of calls matters because a rule without always() is used up by its first hit. The fault
// found is then what shapeReply() applies to a reply, giving the pieces to send plus delay,
// signal, vanish or hold settings; those tests share no state. The parsing tests go from rule text
// to the same Fault fields, with tables for valid and malformed input.
TEST(FaultPlan, OneShotKindRuleIsUsedUpPersistentRuleStays) {
    sim::FaultPlan plan;
    plan.onKind(9, Fault::silent());
    plan.onKind(2, Fault::status0().always());
    EXPECT_TRUE(plan.take(9, 1).has_value());
    EXPECT_FALSE(plan.take(9, 2).has_value());
    EXPECT_TRUE(plan.take(2, 3).has_value());
    EXPECT_TRUE(plan.take(2, 4).has_value());
    EXPECT_FALSE(plan.take(1, 5).has_value());
}

TEST(FaultPlan, RequestNumberRuleWinsOverKindRule) {
    sim::FaultPlan plan;
    // The kind rule is persistent so that it could answer all three requests; only a
    // request-number rule that takes precedence can put Late in second place. Request 3 then shows
    // that the kind rule was neither replaced nor used up.
    plan.onKind(9, Fault::silent().always());
    plan.onRequest(2, Fault::late(5));
    std::vector<FaultType> seen;
    for (std::size_t number = 1; number <= 3; ++number) seen.push_back(plan.take(9, number).value().type);
    EXPECT_EQ(seen, (std::vector<FaultType>{FaultType::Silent, FaultType::Late, FaultType::Silent}));
}

TEST(FaultPlan, NthOfKindRuleHitsOnlyThatRequestAndWinsOverTheKindRule) {
    sim::FaultPlan plan;
    plan.onKind(4, Fault::status0().always());
    // The third argument narrows the rule to the second request of kind 4, and it has to live
    // beside the general rule for that kind instead of overwriting it.
    plan.onKind(4, Fault::silent(), 2);
    std::vector<FaultType> seen;
    // The overall number runs 11, 12, 13 while nth runs 1, 2, 3. A plan that compared the 2 with
    // the overall number would never hit, so the two counters can't be mixed up unnoticed.
    for (std::size_t nth = 1; nth <= 3; ++nth) seen.push_back(plan.take(4, 10 + nth, nth).value().type);
    EXPECT_EQ(seen, (std::vector<FaultType>{FaultType::Status0, FaultType::Silent, FaultType::Status0}));
    EXPECT_FALSE(plan.take(5, 20, 2).has_value()) << "another kind's second request";
}

TEST(ShapeReply, EachFaultReshapesTheReply) {
    const Bytes reply{9, 1};
    // Without a fault the reply still goes out, whole and as a single piece; an empty list of
    // pieces means that nothing is sent.
    EXPECT_EQ(sim::shapeReply(reply, std::nullopt).pieces, std::vector<Bytes>{reply});
    EXPECT_TRUE(sim::shapeReply(reply, Fault::silent()).pieces.empty());
    const auto vanish = sim::shapeReply(reply, Fault::vanish());
    EXPECT_TRUE(vanish.vanish);
    EXPECT_TRUE(vanish.pieces.empty());
    const auto signal = sim::shapeReply(reply, Fault::signal(2, 40));
    EXPECT_EQ(signal.signalNumber, 2);
    EXPECT_EQ(signal.delayBefore, std::chrono::milliseconds(40));
    EXPECT_EQ(signal.pieces, std::vector<Bytes>{reply});
    // Late and signal both fill delayBefore, so a signalNumber of 0 is what marks a plain delay
    // with no signal.
    EXPECT_EQ(sim::shapeReply(reply, Fault::late(7)).signalNumber, 0);
    const auto late = sim::shapeReply(reply, Fault::late(7));
    EXPECT_EQ(late.delayBefore, std::chrono::milliseconds(7));
    EXPECT_EQ(late.pieces, std::vector<Bytes>{reply});
    // The kind byte stays and only the status byte changes: {9, 1} becomes {9, 0}. The other-kind
    // fault does the reverse and gives {4, 1}.
    EXPECT_EQ(sim::shapeReply(reply, Fault::status0()).pieces, std::vector<Bytes>{Bytes({9, 0})});
    EXPECT_EQ(sim::shapeReply(reply, Fault::otherKindReply(4)).pieces, std::vector<Bytes>{Bytes({4, 1})});
    // With no argument the fault picks the kind itself. The test fixes only that it differs from
    // the 9 in the reply, so the choice may change freely.
    const auto other = sim::shapeReply(reply, Fault::otherKindReply()).pieces.at(0);
    EXPECT_NE(other[0], 9);
    const auto big = sim::shapeReply(reply, Fault::oversize()).pieces;
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].size(), 600u);
    // The real reply must remain at the front of the 600 bytes, so the excess comes after a valid
    // beginning.
    EXPECT_EQ(Bytes(big[0].begin(), big[0].begin() + 2), reply);
}

TEST(ShapeReply, PiecesCoverTheReplyAndNeverExceedItsLength) {
    const Bytes reply{1, 2, 3, 4, 5, 6, 7};
    const auto three = sim::shapeReply(reply, Fault::inPieces(3, 10));
    ASSERT_EQ(three.pieces.size(), 3u);
    // Pauses are asked for by the index of the piece they precede, so three pieces have two gaps,
    // before pieces 1 and 2. The gap is in microseconds, unlike the milliseconds of late and
    // signal.
    EXPECT_EQ(three.pauseBefore(1), std::chrono::microseconds(10));
    EXPECT_EQ(three.pauseBefore(2), std::chrono::microseconds(10));
    Bytes rejoined;
    for (const auto& p : three.pieces) {
        // The exact sizes are left open: seven bytes may be shared among three pieces in any way,
        // as long as no piece is empty and joining them in order restores the reply.
        EXPECT_FALSE(p.empty());
        rejoined.insert(rejoined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(rejoined, reply);
    // Two bytes can't fill five non-empty pieces, so the count drops to the reply's length, 2.
    EXPECT_EQ(sim::shapeReply(Bytes{9, 1}, Fault::inPieces(5, 0)).pieces.size(), 2u);
}

// One valid rule and the fields it must produce. The meaning of key depends on byNumber: a request
// number when true, a request kind when false. The place within a kind has no column here and is
// checked with the other arguments further down.
struct RuleCase {
    const char* text;
    bool byNumber;
    std::size_t key;
    FaultType type;
    bool persistent;
};

class ParseFaultRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ParseFaultRule, ReadsTargetActionAndRepeat) {
    const auto& c = GetParam();
    const auto rule = sim::parseFaultRule(c.text);
    EXPECT_EQ(rule.byNumber, c.byNumber);
    EXPECT_EQ(rule.key, c.key);
    EXPECT_EQ(rule.fault.type, c.type);
    EXPECT_EQ(rule.fault.persistent, c.persistent);
}

// The position of the @ decides the target: "@3" is request number 3, while "4@2" is still a kind
// rule with key 4. Only ":always" makes a rule persistent; ":once" spells out what a rule without
// a suffix does anyway.
INSTANTIATE_TEST_SUITE_P(Valid, ParseFaultRule,
                         ::testing::Values(RuleCase{"9:silent", false, 9, FaultType::Silent, false},
                                           RuleCase{"@3:late=200", true, 3, FaultType::Late, false},
                                           RuleCase{"4:pieces=3/500:always", false, 4, FaultType::Pieces, true},
                                           RuleCase{"2:other-kind=7:once", false, 2, FaultType::OtherKind, false},
                                           RuleCase{"@1:status0", true, 1, FaultType::Status0, false},
                                           RuleCase{"1:oversize", false, 1, FaultType::Oversize, false},
                                           RuleCase{"9:vanish", false, 9, FaultType::Vanish, false},
                                           RuleCase{"8:join=50/23:always", false, 8, FaultType::Join, true},
                                           RuleCase{"4@2:silent", false, 4, FaultType::Silent, false},
                                           RuleCase{"5@1:signal=INT:always", false, 5, FaultType::Signal, true}));

TEST(ParseFaultRuleValues, ArgumentsAreKept) {
    const auto pieces = sim::parseFaultRule("4:pieces=3/500").fault;
    EXPECT_EQ(pieces.pieces, 3);
    EXPECT_EQ(pieces.gapUs, 500);
    EXPECT_EQ(sim::parseFaultRule("@3:late=200").fault.delayMs, 200);
    EXPECT_EQ(sim::parseFaultRule("2:other-kind=7").fault.otherKind, 7);
    const auto join = sim::parseFaultRule("8:join=50/23").fault;
    // The first number of join cuts the held reply and the second cuts the reply that carries it.
    // Leaving out the second gives -1, which keeps "not given" apart from a cut of 0.
    EXPECT_EQ(join.joinCut, 50u);
    EXPECT_EQ(join.carrierCut, 23);
    EXPECT_EQ(sim::parseFaultRule("8:join=42").fault.carrierCut, -1);
    EXPECT_EQ(sim::parseFaultRule("4@3:late=5").nthOfKind, 3u);
    // Zero stands for no place within the kind. It can't clash with a real place because those
    // count from 1, and "4@0" is rejected.
    EXPECT_EQ(sim::parseFaultRule("4:late=5").nthOfKind, 0u);
    EXPECT_EQ(sim::parseFaultRule("@4:late=5").nthOfKind, 0u);
    // A signal may be written by short name, full name or number, and all three must give the same
    // fault. Without a "/delay" part the delay is 0.
    for (const char* text : {"4:signal=INT", "4:signal=SIGINT", "4:signal=2"}) {
        const auto fault = sim::parseFaultRule(text).fault;
        EXPECT_EQ(fault.signalNumber, SIGINT) << text;
        EXPECT_EQ(fault.delayMs, 0) << text;
    }
    EXPECT_EQ(sim::parseFaultRule("4:signal=TERM/40").fault.signalNumber, SIGTERM);
    EXPECT_EQ(sim::parseFaultRule("4:signal=TERM/40").fault.delayMs, 40);
}

// A joined reply is held back, cut, for the next one to carry.
TEST(ShapeReply, JoinHoldsTheCutReplyForTheNextOne) {
    const auto held = sim::shapeReply(Bytes{8, 1, 2, 3, 4}, Fault::join(3, 2));
    EXPECT_TRUE(held.holdForNext);
    // The first argument, 3, keeps the first three of the five bytes. The second, 2, doesn't touch
    // this reply and is only passed on as carrierCut.
    EXPECT_EQ(held.pieces, std::vector<Bytes>{Bytes({8, 1, 2})});
    EXPECT_EQ(held.carrierCut, 2);
}

// Kinds outside 1 to 9 are refused. 265 is in the list because it would turn into 9 if cut down to
// one byte (265 - 256), so the range has to be checked before any narrowing.
TEST(ParseFaultRuleErrors, RejectsMalformedRules) {
    for (const char* bad : {"",
                            "9",
                            "0:silent",
                            "10:silent",
                            "265:silent",
                            "@0:silent",
                            "@x:silent",
                            "9:loud",
                            "9:late",
                            "9:late=-1",
                            "9:pieces=x",
                            "9:silent:sometimes",
                            "9:silent:once:extra",
                            "8:join",
                            "8:join=1/2/3",
                            "8:join=x",
                            "4@0:silent",
                            "4@:silent",
                            "4@x:silent",
                            "10@1:silent",
                            "4:signal",
                            "4:signal=",
                            "4:signal=LOUD",
                            "4:signal=0",
                            "4:signal=INT/x",
                            "4:signal=INT/1/2"}) {
        // The exception type is part of the contract: another type, such as std::out_of_range,
        // fails the check too.
        EXPECT_THROW(sim::parseFaultRule(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
