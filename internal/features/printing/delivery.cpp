// Print delivery over raw TCP (see delivery.h).

#include "features/printing/delivery.h"

#include <algorithm>
#include <cerrno>

#include "netutil/hostport.h"
#include "platform/netif.h"
#include "platform/print_conn.h"

namespace corvanel::web {

namespace {

// classifyDial: how a failed connect reads as a code.
std::string_view classifyDial(const platform::ConnError& e) {
  if (e.cancelled) return printcode::Cancelled;
  if (e.err == ECONNREFUSED) return printcode::Refused;
  if (e.timedOut || e.err == ETIMEDOUT) return printcode::Timeout;
  if (e.err == ENETUNREACH || e.err == EHOSTUNREACH) return printcode::Unreachable;
  return printcode::Connect;
}

// classifyTransfer: a failure after the connection was made; `onTimeout` is
// the code of a passed deadline.
std::string_view classifyTransfer(const platform::ConnError& e, std::string_view onTimeout) {
  if (e.cancelled) return printcode::Cancelled;
  if (e.timedOut || e.err == ETIMEDOUT) return onTimeout;
  return printcode::Dropped;
}

}  // namespace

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
    if (netutil::IP::Parse(host.substr(0, pct))) throw PrinterOutsideNetwork();
  }
  if (auto ip = netutil::IP::Parse(host)) {
    if (!printerAddrAllowed(*ip)) throw PrinterOutsideNetwork();
    return {*ip};
  }
  std::vector<netutil::IP> answer;
  const auto deadline = std::chrono::steady_clock::now() + printerLookupLimit;
  try {
    answer = resolve(std::string(host), stop, deadline);
  } catch (const std::exception&) {
    throw PrinterNameNotFound();
  }
  // A resolver that answered past the limit counts as one that did not.
  if (answer.empty() || std::chrono::steady_clock::now() > deadline) throw PrinterNameNotFound();
  for (const netutil::IP& ip : answer) {
    if (!printerAddrAllowed(ip)) throw PrinterOutsideNetwork();
  }
  return answer;
}

OwnListeners OwnListeners::Of(const std::vector<std::string>& addrs,
                              std::function<std::vector<netutil::IP>()> machineAddresses) {
  OwnListeners own;
  own.machineAddresses = std::move(machineAddresses);
  for (const std::string& addr : addrs) {
    netutil::HostPort hp;
    try {
      hp = netutil::SplitHostPort(addr);
    } catch (const netutil::AddrError&) {
      continue;
    }
    // The port as the listener reads it: decimal digits only.
    if (hp.port.empty() || hp.port.size() > 5 ||
        !std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int port = std::stoi(hp.port);
    if (port < 1 || port > 65535) continue;
    // A name binds to one of this machine's addresses, which the machine's
    // own list covers.
    own.listeners.push_back({netutil::IP::Parse(hp.host), static_cast<std::uint16_t>(port)});
  }
  return own;
}

bool OwnListeners::Reaches(const netutil::IP& ip, std::uint16_t port) const {
  return ReachesAny({ip}, port);
}

bool OwnListeners::ReachesAny(const std::vector<netutil::IP>& ips, std::uint16_t port) const {
  bool portTaken = false;
  for (const Listener& l : listeners) {
    if (l.port != port) continue;
    portTaken = true;
    for (const netutil::IP& ip : ips) {
      if (ip.IsLoopback() || ip.IsUnspecified() || (l.host && *l.host == ip)) return true;
    }
  }
  if (!portTaken || !machineAddresses) return false;
  const std::vector<netutil::IP> mine = machineAddresses();
  for (const netutil::IP& ip : ips) {
    if (std::find(mine.begin(), mine.end(), ip) != mine.end()) return true;
  }
  return false;
}

std::vector<netutil::IP> interfaceAddresses() {
  std::vector<netutil::IP> out;
  try {
    for (const platform::NetInterface& nif : platform::ListInterfaces()) {
      for (const platform::InterfaceAddress& a : nif.Addresses) out.push_back(a.IP);
    }
  } catch (const std::exception&) {
    // Loopback, the unspecified address and the bound hosts still count.
  }
  return out;
}

DeliveryResult deliverPrint(const env::Resolver& resolve, const OwnListeners& own, std::stop_token stop,
                            std::string_view host, std::uint16_t port, std::string_view bytes, bool confirmClose,
                            const PrintTimeouts& limits) {
  std::vector<netutil::IP> addresses;
  try {
    addresses = printerAddress(resolve, stop, host);
  } catch (const PrinterOutsideNetwork&) {
    return {std::string(printcode::Blocked), false};
  } catch (const std::exception&) {
    return {std::string(printcode::Resolve), false};
  }
  if (own.ReachesAny(addresses, port)) return {std::string(printcode::Blocked), false};
  platform::PrintConn conn(stop);
  platform::ConnError dial;
  bool connected = false;
  for (const netutil::IP& ip : addresses) {
    dial = conn.Connect(ip, port, limits.dial);
    if (dial.ok()) {
      connected = true;
      break;
    }
    if (dial.cancelled) break;
  }
  if (!connected) return {std::string(classifyDial(dial)), false};

  platform::ConnError e = conn.SendAll(bytes, std::chrono::steady_clock::now() + limits.write);
  if (!e.ok()) return {std::string(classifyTransfer(e, printcode::WriteTimeout)), true};
  if (!confirmClose) return {};
  e = conn.HalfClose();
  if (e.ok()) e = conn.ReadToEnd(std::chrono::steady_clock::now() + limits.confirm);
  if (!e.ok()) return {std::string(classifyTransfer(e, printcode::Unconfirmed)), true};
  return {};
}

}  // namespace corvanel::web
