/*
 * Decides whether a later redirect hop may connect, by address kind alone; the address text serves
 * just the wording of a refusal.
 */
#include "platform/client/redirect_rule.hpp"

namespace platform::client::detail {

std::optional<std::string> redirectRefusal(std::optional<AddressClass> first,
                                           std::optional<AddressClass> next,
                                           std::string_view nextAddress) {
  if (next == AddressClass::Public) return std::nullopt;
  // Testing `next` first keeps two unknown kinds, which compare equal, from passing.
  if (next && next == first) return std::nullopt;
  if (!next) return "redirect to an address of unknown kind refused";
  return "redirect to a " + std::string(describe(*next)) + " address (" + std::string(nextAddress) +
         ") refused";
}

}  // namespace platform::client::detail
