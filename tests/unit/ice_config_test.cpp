/*
 * Checks how IceConfig::from_env turns environment variables into an ICE server list. Env answers
 * each variable lookup from its own map and collects any warning lines, so a table of cases can
 * compare both the built config and the single warning it expects. A second test covers with_turn
 * appending a relay server and has_relay detecting one by URL scheme.
 */
#include <gtest/gtest.h>

#include <map>

#include "vantrel/shared/ice.hpp"

namespace {

using namespace vantrel_shared::ice;

// Variables come only from this map. A name absent from it reads as unset (nullopt), which differs
// from a name mapped to an empty string.
struct Env {
  std::map<std::string, std::string> vars;
  std::vector<std::string> warnings;

  IceConfig build() {
    return IceConfig::from_env(
        [this](const char* name) -> std::optional<std::string> {
          auto it = vars.find(name);
          if (it == vars.end()) return std::nullopt;
          return it->second;
        },
        [this](const std::string& line) { warnings.push_back(line); });
  }
};

// Expected whenever no usable STUN URL is given and no complete TURN triple is present: the two
// default STUN servers, primary first.
const IceConfig kDefaults{{IceServer::stun(kDefaultStunPrimary), IceServer::stun(kDefaultStunSecondary)}};

TEST(IceConfigFromEnv, Table) {
  struct Case {
    std::map<std::string, std::string> vars;
    IceConfig expected;
    std::string warning;  // empty: none
  };
  // STUN URLs split on commas and trim whitespace, including non-ASCII spaces such as U+00A0 and
  // U+3000; blank pieces are dropped, and if nothing is left the defaults apply. A complete TURN
  // triple without STUN URLs yields only the TURN server, with no defaults. An empty username is
  // reported missing while an empty URL is accepted. Missing names are always listed in URL,
  // USERNAME, CREDENTIAL order.
  const std::vector<Case> cases = {
      {{}, kDefaults, ""},
      {{{"VANTREL_STUN_URLS", " stun:a.example:3478 , ,\tstun:b.example:3478 "}},
       {{IceServer::stun("stun:a.example:3478"), IceServer::stun("stun:b.example:3478")}},
       ""},
      {{{"VANTREL_STUN_URLS", ","}}, kDefaults, ""},
      {{{"VANTREL_STUN_URLS", "   "}}, kDefaults, ""},
      {{{"VANTREL_STUN_URLS", "\u00a0stun:c.example:1\u3000"}}, {{IceServer::stun("stun:c.example:1")}}, ""},
      {{{"VANTREL_TURN_URL", "turn:t.example:3478"}, {"VANTREL_TURN_USERNAME", "u"}, {"VANTREL_TURN_CREDENTIAL", "c"}},
       {{IceServer::turn("turn:t.example:3478", "u", "c")}},
       ""},
      {{{"VANTREL_TURN_URL", "turn:t"}, {"VANTREL_TURN_USERNAME", ""}},
       kDefaults,
       "Warning: Incomplete TURN configuration. Missing: VANTREL_TURN_USERNAME, VANTREL_TURN_CREDENTIAL. TURN server will not be used."},
      {{{"VANTREL_TURN_CREDENTIAL", "c"}},
       kDefaults,
       "Warning: Incomplete TURN configuration. Missing: VANTREL_TURN_URL, VANTREL_TURN_USERNAME. TURN server will not be used."},
      // An empty URL still counts as given.
      {{{"VANTREL_TURN_URL", ""}, {"VANTREL_TURN_USERNAME", "u"}, {"VANTREL_TURN_CREDENTIAL", "c"}},
       {{IceServer::turn("", "u", "c")}},
       ""},
      {{{"VANTREL_STUN_URLS", "stun:s"}, {"VANTREL_TURN_URL", "turn:t"}, {"VANTREL_TURN_USERNAME", "u"}, {"VANTREL_TURN_CREDENTIAL", "c"}},
       {{IceServer::stun("stun:s"), IceServer::turn("turn:t", "u", "c")}},
       ""},
  };
  // Each case gets a fresh Env, so warnings from one case never carry into the next.
  for (const auto& c : cases) {
    Env env{c.vars, {}};
    EXPECT_EQ(env.build(), c.expected);
    if (c.warning.empty()) {
      EXPECT_TRUE(env.warnings.empty());
    } else {
      // ASSERT stops the case before warnings[0] could be read from an empty vector.
      ASSERT_EQ(env.warnings.size(), 1u);
      EXPECT_EQ(env.warnings[0], c.warning);
    }
  }
}

TEST(IceConfig, WithTurnAppendsLastAndRelayDetection) {
  IceConfig config = IceConfig(kDefaults).with_turn("turn:t.example:3478", "", "");
  ASSERT_EQ(config.ice_servers.size(), 3u);
  EXPECT_EQ(config.ice_servers[2], IceServer::turn("turn:t.example:3478", "", ""));
  // An empty username stays a present empty optional, not nullopt.
  EXPECT_EQ(config.ice_servers[2].username, std::optional<std::string>(""));
  EXPECT_TRUE(config.has_relay());
  EXPECT_FALSE(kDefaults.has_relay());
  // Relay detection looks at the URL scheme, not the factory used: "turns:" counts even on a
  // STUN-built entry, while the check is case-sensitive, so "TURN:" does not.
  EXPECT_TRUE(IceConfig{{IceServer::stun("turns:x")}}.has_relay());
  EXPECT_FALSE(IceConfig{{IceServer::stun("TURN:x")}}.has_relay());
  EXPECT_EQ(std::string(kDefaultStunPrimary).rfind("stun:", 0), 0u);
  EXPECT_TRUE(std::string(kDefaultStunSecondary).ends_with(":19302"));
}

}  // namespace
