/*
 * Accepts a text only if formatting its parsed address reproduces it.
 */
#include "tidemark/quorvia/sui_owner_map.hpp"

namespace tidemark {

std::optional<sui::SuiAddress> SuiTextForm::address_of(std::string_view text) {
  if (text.size() != 66) return std::nullopt;
  auto address = sui::parse_address(text);
  // Upper-case digits fail here even if they parse.
  if (!address || sui::address_text(*address).view() != text) return std::nullopt;
  return *address;
}

}  // namespace tidemark
