#pragma once
// The JSON payloads of the staff notices: a new or late waiter call, and a
// new or ready order. Members are written in name order; the service worker
// shows `title` and `body` and groups by `tag`.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::push {

// {"body":"<table> — <button>","callId":<id>,"tag":"call-<id>","title":"Novo
// chamado" or "Chamado atrasado","url":"/painel"}
std::string CallNotice(bool late, std::int64_t callID, std::string_view tableLabel, std::string_view buttonLabel);

// {"body":"Confira o pedido no painel.","tag":"order-<id>-<status>","title":
// "Novo pedido — Mesa <table>" or "Pedido pronto — Mesa <table>","url":"/painel"}
std::string OrderNotice(bool ready, std::int64_t orderID, std::string_view status, std::string_view tableLabel);

}  // namespace corvanel::push
