/*
 * Checks the CPace password-authenticated key exchange: length-value encoding, generator
 * derivation, the start and finish steps, and refusal of bad peer points and inputs.
 * cpace_start_with takes a fixed scalar so points and keys can be compared with vectors loaded
 * from JSON, while cpace_start draws its own. A CpaceShare holds a scalar and a point.
 * cpace_finish combines one's own share with both parties' points and associated data, always in
 * a-then-b order, into an intermediate key, or nothing on invalid input. Both sides pass identical
 * transcript arguments, differing only in CpaceParty, and so reach the same key.
 */
#include "lan/protocol/cpace.hpp"

#include "vectors.hpp"

#include <gtest/gtest.h>

using tamrel_lan::CpaceParty;
using tamrel_lan::CpaceShare;
using tamrel_lan::Secret;
using tamrel_lan_test::hex;
using tamrel_lan_test::unhex;

namespace {

using tamrel_lan_test::bytes_of;
using tamrel_lan_test::load_vectors;

TEST(Cpace, LengthValueEncoding) {
    struct Case {
        std::size_t length;
        const char* prefix;
    };
    // Each prefix is the length in base 128, low seven bits first, with the top bit marking more
    // bytes. For example 300 gives 0x2c|0x80 = ac, then 300 >> 7 = 2 gives 02; and 16384 gives 80
    // 80 01.
    const Case cases[] = {{0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16384, "808001"}};
    for (const auto& c : cases) {
        const std::string encoded = tamrel_lan::lv_encode(std::string(c.length, 'x'));
        const std::string prefix = unhex(c.prefix);
        EXPECT_EQ(hex(encoded.substr(0, prefix.size())), c.prefix) << c.length;
        EXPECT_EQ(encoded.size(), prefix.size() + c.length) << c.length;
    }
    // Each item gets its own length prefix: "ab" becomes 02 61 62, "" becomes 00 and "c" becomes
    // 01 63.
    EXPECT_EQ(hex(tamrel_lan::lv_cat({"ab", "", "c"})),
              "02616200"
              "0163");
}

// draft-irtf-cfrg-cpace-21, appendix B.3 (ristretto255, SHA-512): the initiator/responder flow.
TEST(Cpace, DraftVectors) {
    const auto data = load_vectors("cpace_draft_vectors.json");
    const auto& in = data["inputs"];
    const auto& out = data["outputs"];
    const std::string prs = bytes_of(in, "PRS");
    const std::string ci = bytes_of(in, "CI");
    const std::string sid = bytes_of(in, "sid");

    // The generator's input string is checked first, so a mismatch in g can be told apart from a
    // mismatch in its input.
    EXPECT_EQ(hex(tamrel_lan::lv_cat({"CPaceRistretto255", prs, std::string(100, '\0'), ci, sid})),
              out["generator_string"]);
    EXPECT_EQ(hex(tamrel_lan::cpace_generator(prs, ci, sid).view()), out["g"]);

    // Fixed scalars make the shares deterministic, so their points can be compared with the
    // vectors.
    const auto a = tamrel_lan::cpace_start_with(prs, ci, sid, bytes_of(in, "ya"));
    const auto b = tamrel_lan::cpace_start_with(prs, ci, sid, bytes_of(in, "yb"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex(a->point), out["Ya"]);
    EXPECT_EQ(hex(b->point), out["Yb"]);

    const std::string ada = bytes_of(in, "ADa");
    const std::string adb = bytes_of(in, "ADb");
    // Both calls pass the same transcript, Ya and ADa then Yb and ADb, and differ only in party,
    // so both must yield the same key.
    const auto isk_a = tamrel_lan::cpace_finish(*a, sid, a->point, ada, b->point, adb, CpaceParty::a);
    const auto isk_b = tamrel_lan::cpace_finish(*b, sid, a->point, ada, b->point, adb, CpaceParty::b);
    ASSERT_TRUE(isk_a && isk_b);
    EXPECT_EQ(hex(isk_a->view()), out["ISK_IR"]);
    EXPECT_EQ(hex(isk_b->view()), out["ISK_IR"]);
}

// Generators for passwords around one SHA-512 block, and one exchange with the
// pairing inputs, from an independent model (tools/oracles/cpace.mjs).
TEST(Cpace, PaddingCasesAndPairingExchangeMatchIndependentModel) {
    const auto data = load_vectors("cpace_golden.json");
    const std::string ci = bytes_of(data, "ci");
    const std::string sid = bytes_of(data, "sid");
    for (const auto& c : data["generators"]) {
        const std::string prs = bytes_of(c, "prs");
        EXPECT_EQ(hex(tamrel_lan::cpace_generator(prs, ci, sid).view()), c["g"]) << prs.size() << "-byte password";
    }
    const auto& exchange = data["exchange"];
    const std::string prs = bytes_of(exchange, "prs");
    const auto a = tamrel_lan::cpace_start_with(prs, ci, sid, bytes_of(exchange, "ya"));
    const auto b = tamrel_lan::cpace_start_with(prs, ci, sid, bytes_of(exchange, "yb"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex(a->point), exchange["Ya"]);
    EXPECT_EQ(hex(b->point), exchange["Yb"]);
    // Only b's side is finished here: the listener data stands as a's associated data and the
    // joiner data as b's.
    const auto isk = tamrel_lan::cpace_finish(*b, sid, a->point, tamrel_lan::kCpaceListenerData, b->point,
                                              tamrel_lan::kCpaceJoinerData, CpaceParty::b);
    ASSERT_TRUE(isk);
    EXPECT_EQ(hex(isk->view()), exchange["isk"]);
}

TEST(Cpace, SamePasswordAgreesAndAnotherDoesNot) {
    const std::string sid(16, 's');
    const std::string password(32, 'p');
    const auto ci = tamrel_lan::kCpacePairingChannel;
    const CpaceShare listener = tamrel_lan::cpace_start(password, ci, sid);
    const CpaceShare joiner = tamrel_lan::cpace_start(password, ci, sid);
    const CpaceShare wrong = tamrel_lan::cpace_start(std::string(32, 'q'), ci, sid);
    for (const auto* share : {&listener, &joiner, &wrong}) {
        // Every generated scalar's last byte must have its upper four bits clear.
        EXPECT_LT(static_cast<unsigned char>(share->scalar.view()[31]), 0x10);
    }
    auto finish = [&](const CpaceShare& own, const CpaceShare& a, const CpaceShare& b, CpaceParty party) {
        auto isk = tamrel_lan::cpace_finish(own, sid, a.point, tamrel_lan::kCpaceListenerData, b.point,
                                            tamrel_lan::kCpaceJoinerData, party);
        EXPECT_TRUE(isk);
        return isk ? std::string(isk->view()) : std::string();
    };
    EXPECT_EQ(finish(listener, listener, joiner, CpaceParty::a), finish(joiner, listener, joiner, CpaceParty::b));
    // Each finish still succeeds, as the lambda's EXPECT_TRUE checks; only the keys differ,
    // because the passwords differ.
    EXPECT_NE(finish(listener, listener, wrong, CpaceParty::a), finish(wrong, listener, wrong, CpaceParty::b));
}

TEST(Cpace, InvalidPeerPointsAndLengthsAreRefused) {
    const auto data = load_vectors("cpace_draft_vectors.json");
    const auto& invalid = data["scalar_mult_vfy_invalid"];
    const std::string sid(16, 's');
    const CpaceShare own = tamrel_lan::cpace_start(std::string(32, 'p'), tamrel_lan::kCpacePairingChannel, sid);
    struct Case {
        const char* what;
        std::string peer;
    };
    // Bad encodings and the identity come from the vector file, and the wrong lengths come from
    // trimming or extending a valid point by one byte.
    const Case cases[] = {
        {"not a valid encoding", bytes_of(invalid, "Y_i1")},
        {"identity", bytes_of(invalid, "Y_i2")},
        {"non-canonical: field element above p",
         unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"31 bytes", own.point.substr(1)},
        {"33 bytes", own.point + "x"},
    };
    for (const auto& c : cases) {
        // Each candidate stands as b's point against one's own valid point, and every one must
        // make finish return nothing.
        EXPECT_FALSE(tamrel_lan::cpace_finish(own, sid, own.point, "a", c.peer, "b", CpaceParty::a)) << c.what;
    }
    // A scalar one byte short is refused before any point is computed.
    EXPECT_FALSE(tamrel_lan::cpace_start_with("p", "c", sid, std::string(31, '\x01')));
    EXPECT_FALSE(tamrel_lan::cpace_start_with("p", "c", sid, std::string(32, '\0')));  // identity
}

}  // namespace
