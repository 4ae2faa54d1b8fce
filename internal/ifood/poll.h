#pragma once
// One poll cycle of the iFood event inbox: take a batch of events from the
// marketplace, check and canonicalise each, store the batch, and only then
// acknowledge what was stored. An event that cannot be taken (of another
// store, malformed, an id reused with other contents, metadata that does not
// reduce, refused by the store) is set aside alone: it is neither stored nor
// acknowledged, so it comes back with a later poll and is refused again at
// the cost of one check, while the good events of its batch go through. The
// cycle then still fails with the reasons remembered, joined.
//
// No thread or clock of its own: the runtime worker calls PollOnce.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ifood/client.h"
#include "store/ifood_inbox_store.h"

namespace corvanel::ifood {

// Where events come from: the API client (ClientSource) or a filter over it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Acknowledges 1 to 2,000 event ids, sent exactly as given.
  virtual void Acknowledge(const Context& ctx, const std::vector<std::string>& eventIDs) = 0;
  // The pending events of the stores `merchantIDs`, with those the source
  // itself refused set aside.
  virtual PollResult Poll(const Context& ctx, const std::vector<std::string>& merchantIDs) = 0;
};

using EventSink = store::IFoodEventSink;

// The API client as an event source. `client` must outlive it.
class ClientSource final : public EventSource {
 public:
  explicit ClientSource(Client& client) : client_(client) {}
  void Acknowledge(const Context& ctx, const std::vector<std::string>& eventIDs) override;
  PollResult Poll(const Context& ctx, const std::vector<std::string>& merchantIDs) override;

 private:
  Client& client_;
};

// The event ids already logged as refused, so that an event the marketplace
// hands out again and again is logged once. Owned by the caller (the runtime
// worker) and kept between cycles; it forgets everything once it holds
// kMax ids, so it never grows without bound.
class RefusalLog {
 public:
  static constexpr std::size_t kMax = 10000;
  // Logs a warning for the event unless its id was logged before. The id and
  // code are logged only when printable ASCII of at most 64 bytes, else
  // their length; the metadata never.
  void Refused(std::string_view id, std::string_view code, std::string_view reason);

 private:
  std::set<std::string> seen_;
};

// The texts of the cycle.
inline constexpr std::string_view kInboxBadMerchants =
    "iFood inbox: informe de 1 a 100 lojas distintas com IDs válidos";
inline constexpr std::string_view kInboxOutOfScope = "iFood inbox: evento fora do escopo das lojas solicitadas";
inline constexpr std::string_view kInboxReusedID = "iFood inbox: ID de evento reutilizado com metadados diferentes";
inline constexpr std::string_view kInboxBadData = "iFood inbox: dados operacionais de um ou mais eventos inválidos";

// Largest number of ids in one acknowledgement.
inline constexpr std::size_t kAckChunk = 2000;

// One poll cycle for the stores `merchantIDs` (1 to 100 UUIDs, no two equal
// ignoring case; else Error kInboxBadMerchants and nothing is asked).
// Failures: the poll ("iFood inbox: consultar eventos: …"), storing ("iFood
// inbox: gravar eventos: …", nothing acknowledged), acknowledging ("iFood
// inbox: confirmar eventos gravados: …", the events stay stored). Events set
// aside make the cycle throw their distinct reasons joined (after the good
// events were stored and acknowledged), together with any later failure.
void PollOnce(const Context& ctx, EventSource& source, EventSink& sink, const std::vector<std::string>& merchantIDs,
              RefusalLog& refusals);

}  // namespace corvanel::ifood
