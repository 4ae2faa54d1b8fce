// Print delivery over raw TCP (see delivery.h).

#include "features/printing/delivery.h"

#include <algorithm>
#include <cerrno>

#include "platform/print_conn.h"

namespace corvanel::web::printing {

namespace {

// classifyDial: how a failed connect reads as a code.
std::string_view classifyDial(const platform::ConnError& e) {
  // Tested first, so that a shutdown is not reported as a fault of the printer, whatever else the
  // error carries.
  if (e.cancelled) return printcode::Cancelled;
  if (e.err == ECONNREFUSED) return printcode::Refused;
  // The dial limit running out and the system's own ETIMEDOUT read the same to people, so they
  // share one code.
  if (e.timedOut || e.err == ETIMEDOUT) return printcode::Timeout;
  if (e.err == ENETUNREACH || e.err == EHOSTUNREACH) return printcode::Unreachable;
  // Any other errno ends here, so a failed connect cannot come out with an empty code, which would
  // mean success.
  return printcode::Connect;
}

// classifyTransfer: a failure after the connection was made; `onTimeout` is
// the code of a passed deadline.
std::string_view classifyTransfer(const platform::ConnError& e, std::string_view onTimeout) {
  if (e.cancelled) return printcode::Cancelled;
  // The same timeout means different things by phase: deliverPrint passes WriteTimeout while
  // sending and Unconfirmed while waiting for the printer to close.
  if (e.timedOut || e.err == ETIMEDOUT) return onTimeout;
  return printcode::Dropped;
}

}  // namespace

// The keys repeat the printcode values as plain text, so a new code needs an entry here too.
// std::less<> allows a lookup by string_view without building a string.
const std::map<std::string, std::string, std::less<>>& printErrorMessages() {
  static const std::map<std::string, std::string, std::less<>> messages = {
      {"blocked", "O endereço está fora da rede local. A impressora precisa estar na rede do estabelecimento."},
      {"resolve", "O nome da impressora não foi encontrado na rede. Use o endereço IP dela."},
      {"refused",
       "A impressora recusou a conexão: confira a porta (normalmente 9100) e se ela aceita impressão em rede."},
      {"timeout", "A impressora não respondeu: ela pode estar desligada, fora da rede ou com outro endereço."},
      {"unreachable", "Não há caminho até a impressora: confira o cabo, o Wi-Fi e o endereço."},
      {"connect", "Não foi possível conectar à impressora."},
      {"write_timeout",
       "A impressora parou de receber o papel: confira se há bobina, se a tampa está fechada e se ela não travou."},
      {"dropped", "A conexão caiu no meio do envio. O papel pode ter saído pela metade."},
      {"unconfirmed",
       "A impressora recebeu os dados, mas não confirmou o fim. Se o papel saiu, desmarque “Aguardar a confirmação "
       "da impressora” no cadastro."},
      {"cancelled", "O envio foi interrompido porque o servidor estava encerrando."},
      {"document", "O conteúdo do trabalho está danificado e não pode ser impresso."},
  };
  return messages;
}

bool printerAddrAllowed(const netutil::IP& ip) {
  if (ip.IsUnspecified()) return false;
  if (ip.IsLoopback()) return true;
  return ip.IsPrivate();
}

std::vector<netutil::IP> printerAddress(const env::Resolver& resolve, std::stop_token stop, std::string_view host) {
  // An address with a zone ("fe80::1%eth0") is refused as it is written.
  if (const auto pct = host.find('%'); pct != std::string_view::npos && host.find(':') != std::string_view::npos) {
    // Only the part before the percent sign has to parse, so even "::1%lo" is refused, although
    // "::1" alone would pass.
    if (netutil::IP::Parse(host.substr(0, pct))) throw PrinterOutsideNetwork();
  }
  // A literal address skips the resolver but not the policy.
  if (auto ip = netutil::IP::Parse(host)) {
    if (!printerAddrAllowed(*ip)) throw PrinterOutsideNetwork();
    return {*ip};
  }
  std::vector<netutil::IP> answer;
  // Fixed before the call, so the resolver and the check after it measure against the same moment.
  const auto deadline = std::chrono::steady_clock::now() + printerLookupLimit;
  try {
    answer = resolve(std::string(host), stop, deadline);
  } catch (const std::exception&) {
    throw PrinterNameNotFound();
  }
  // A resolver that answered past the limit counts as one that did not.
  if (answer.empty() || std::chrono::steady_clock::now() > deadline) throw PrinterNameNotFound();
  // One address outside the policy refuses the name, even beside allowed ones: deliverPrint tries
  // the addresses in turn and could otherwise reach that one.
  for (const netutil::IP& ip : answer) {
    if (!printerAddrAllowed(ip)) throw PrinterOutsideNetwork();
  }
  return answer;
}

DeliveryResult deliverPrint(const env::Resolver& resolve, const netutil::OwnListeners& own, std::stop_token stop,
                            std::string_view host, std::uint16_t port, std::string_view bytes, bool confirmClose,
                            const PrintTimeouts& limits) {
  std::vector<netutil::IP> addresses;
  try {
    addresses = printerAddress(resolve, stop, host);
  } catch (const PrinterOutsideNetwork&) {
    // This handler has to come before the general one, since PrinterOutsideNetwork is a
    // std::exception as well and would come out as "resolve".
    return {std::string(printcode::Blocked), false};
  } catch (const std::exception&) {
    return {std::string(printcode::Resolve), false};
  }
  // Done after resolution, so that a name such as "localhost" is caught like the address it stands
  // for, and before any connection is opened.
  if (own.ReachesAny(addresses, port)) return {std::string(printcode::Blocked), false};
  platform::PrintConn conn(stop);
  platform::ConnError dial;
  bool connected = false;
  for (const netutil::IP& ip : addresses) {
    // Each attempt overwrites dial, so the code reported is that of the last address tried. Each
    // one gets the whole limit: two silent addresses at 3 seconds take up to 6.
    dial = conn.Connect(ip, port, limits.dial);
    if (dial.ok()) {
      connected = true;
      break;
    }
    if (dial.cancelled) break;
  }
  // The list cannot be empty here, because printerAddress throws on an empty answer, so dial holds
  // a real failure.
  if (!connected) return {std::string(classifyDial(dial)), false};

  // One deadline covers all the bytes together. From here on failures are marked partial, as the
  // printer may already have put some of them on paper.
  platform::ConnError e = conn.SendAll(bytes, std::chrono::steady_clock::now() + limits.write);
  if (!e.ok()) return {std::string(classifyTransfer(e, printcode::WriteTimeout)), true};
  // Without confirmation, success means only that the sending finished, not that the paper came
  // out.
  if (!confirmClose) return {};
  // Ends the sending direction, so the printer sees the end of the data, while the other direction
  // stays open to wait for its close.
  e = conn.HalfClose();
  if (e.ok()) e = conn.ReadToEnd(std::chrono::steady_clock::now() + limits.confirm);
  if (!e.ok()) return {std::string(classifyTransfer(e, printcode::Unconfirmed)), true};
  return {};
}

}  // namespace corvanel::web::printing
