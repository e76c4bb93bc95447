#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace vz {

// Declares the string values of an enumeration, once, for JSON reading,
// writing and schemas. Specialise for each enumeration:
//
//   template <> struct EnumTraits<NodeStatus> {
//     static constexpr std::string_view name = "NodeStatus";
//     static constexpr std::array values{std::pair{NodeStatus::PENDING,
//     std::string_view("pending")}, ...};
//   };
template <class E>
struct EnumTraits;

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::name;
  EnumTraits<E>::values;
};

template <DescribedEnum E>
constexpr std::string_view enum_to_string(E value) {
  for (const auto& [member, text] : EnumTraits<E>::values)
    if (member == value) return text;
  return {};
}

template <DescribedEnum E>
constexpr std::optional<E> enum_from_string(std::string_view text) {
  for (const auto& [member, value_text] : EnumTraits<E>::values)
    if (value_text == text) return member;
  return std::nullopt;
}

}  // namespace vz
