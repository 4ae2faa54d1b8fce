#pragma once
// Which iFood environment the system serves: "homologacao" (iFood's test
// stores and test orders) or "producao". Each marketplace order says which
// kind it is by its isTest flag; an order of the other environment is never
// stored or commanded, and meeting one is the failure OutsideEnvironment.

#include <string>
#include <string_view>
#include <utility>

#include "ifood/records.h"
#include "store/errors.h"

namespace corvanel::ifood {

inline constexpr std::string_view kHomologation = "homologacao";
inline constexpr std::string_view kProduction = "producao";

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  // True for exactly "homologacao" and "producao".
  bool Valid() const { return text_ == kHomologation || text_ == kProduction; }
  // Whether the order belongs here: a test order exactly in "homologacao".
  // An environment that is not valid allows every order.
  bool Allows(const Order& order) const { return !Valid() || order.IsTest == (text_ == kHomologation); }

  bool operator==(const Environment&) const = default;

 private:
  std::string text_;
};

// An order of the other environment was met. Callers test for it: the event
// steps take it as done with nothing to do, the command sender never retries
// it.
class OutsideEnvironment final : public store::ErrorOf<OutsideEnvironment> {
 public:
  OutsideEnvironment() : ErrorOf("iFood: pedido fora do ambiente configurado") {}
};

}  // namespace corvanel::ifood
