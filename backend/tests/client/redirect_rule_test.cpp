// The rule on where a later hop of a redirect chain may connect, case by
// case, with no transfer behind it.
#include "platform/client/redirect_rule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/client/address.hpp"

namespace {

using platform::client::classifyAddress;
using platform::client::detail::redirectRefusal;

TEST(RedirectRule, AnInternalAddressOnlyWithinTheKindTheChainBeganIn) {
  struct Case {
    const char* first;  // the chain's first address; "" for one of unknown kind
    const char* next;   // the address a later hop would connect to
    // Empty when the hop may connect, otherwise the exact message, so a change of wording in the
    // rule has to be made here too.
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", std::nullopt},
      {"127.0.0.1", "::1", std::nullopt},
      {"127.0.0.1", "::ffff:127.0.0.2", std::nullopt},
      {"::1", "127.0.0.1", std::nullopt},
      {"127.0.0.1", "93.184.216.34", std::nullopt},
      {"93.184.216.34", "2606:2800:220:1::1", std::nullopt},
      {"10.0.0.1", "192.168.1.1", std::nullopt},
      {"::ffff:10.0.0.1", "fd00::1", std::nullopt},
      {"fe80::1%2", "169.254.0.1", std::nullopt},
      {"224.0.0.1", "ff02::1", std::nullopt},
      {"0.0.0.0", "::", std::nullopt},
      {"", "93.184.216.34", std::nullopt},
      {"93.184.216.34", "127.0.0.1", "redirect to a loopback address (127.0.0.1) refused"},
      {"93.184.216.34", "::1", "redirect to a loopback address (::1) refused"},
      {"93.184.216.34", "169.254.169.254",
       "redirect to a link-local address (169.254.169.254) refused"},
      {"93.184.216.34", "::ffff:169.254.169.254",
       "redirect to a link-local address (::ffff:169.254.169.254) refused"},
      {"93.184.216.34", "64:ff9b::a9fe:a9fe",
       "redirect to a link-local address (64:ff9b::a9fe:a9fe) refused"},
      {"93.184.216.34", "::ffff:10.0.0.1",
       "redirect to a private address (::ffff:10.0.0.1) refused"},
      {"93.184.216.34", "0.0.0.0", "redirect to a unspecified address (0.0.0.0) refused"},
      {"93.184.216.34", "224.0.0.1", "redirect to a multicast address (224.0.0.1) refused"},
      {"127.0.0.1", "10.0.0.1", "redirect to a private address (10.0.0.1) refused"},
      {"127.0.0.1", "0.0.0.0", "redirect to a unspecified address (0.0.0.0) refused"},
      {"10.0.0.1", "127.0.0.1", "redirect to a loopback address (127.0.0.1) refused"},
      {"169.254.169.254", "fd00::1", "redirect to a private address (fd00::1) refused"},
      {"", "127.0.0.1", "redirect to a loopback address (127.0.0.1) refused"},
      {"", "", "redirect to an address of unknown kind refused"},
      {"93.184.216.34", "", "redirect to an address of unknown kind refused"},
      {"127.0.0.1", "", "redirect to an address of unknown kind refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " -> " + c.next);
    // The next address goes in twice, as a kind to decide by and as text for the message, which
    // therefore shows it in the spelling given.
    EXPECT_EQ(redirectRefusal(classifyAddress(c.first), classifyAddress(c.next), c.next),
              c.refusal);
  }
}

}  // namespace
