#pragma once
// The Portuguese vocabulary of reports: the label of every audit action code
// (the activity report and its filter), of payment methods and of weekdays.
// The label table is built once, before first use, and only read afterwards.

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::reports {

struct ActionInfo {
  std::string Code;   // an audit action code, such as "bill.close"
  std::string Label;  // its Portuguese label, such as "Conta fechada"
};

// Every action of the label table, sorted by Code in byte order (a new list
// on each call).
std::vector<ActionInfo> KnownActions();

// The label of an audit action code, or the code itself when it is unknown.
std::string ActionLabel(std::string_view code);

// "Dinheiro", "Pix", "Cartão de débito", "Cartão de crédito",
// "Vale-refeição" or "Outra forma"; any other code unchanged.
std::string PaymentMethodLabel(std::string_view method);

// "Domingo" for 0 through "Sábado" for 6; empty for any other number.
std::string WeekdayName(int weekday);

}  // namespace corvanel::reports
