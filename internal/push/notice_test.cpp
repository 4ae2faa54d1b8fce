#include "push/notice.h"

#include <gtest/gtest.h>

namespace corvanel::push {
namespace {

TEST(Notices, CallAndOrderPayloads) {
  EXPECT_EQ(CallNotice(false, 7, "12", "Conta"),
            "{\"body\":\"12 \u2014 Conta\",\"callId\":7,\"tag\":\"call-7\",\"title\":\"Novo chamado\",\"url\":\"/painel\"}");
  EXPECT_EQ(CallNotice(true, 7, "12", "Conta"),
            "{\"body\":\"12 \u2014 Conta\",\"callId\":7,\"tag\":\"call-7\",\"title\":\"Chamado atrasado\","
            "\"url\":\"/painel\"}");
  EXPECT_EQ(OrderNotice(false, 31, "pending", "Varanda 3"),
            "{\"body\":\"Confira o pedido no painel.\",\"tag\":\"order-31-pending\","
            "\"title\":\"Novo pedido \u2014 Mesa Varanda 3\",\"url\":\"/painel\"}");
  EXPECT_EQ(OrderNotice(true, 31, "ready", "4"),
            "{\"body\":\"Confira o pedido no painel.\",\"tag\":\"order-31-ready\","
            "\"title\":\"Pedido pronto \u2014 Mesa 4\",\"url\":\"/painel\"}");
}

TEST(Notices, LabelsAreEscaped) {
  EXPECT_EQ(CallNotice(false, 1, "A&B <\"x\">", "Gar\\\u00e7om\n"),
            "{\"body\":\"A\\u0026B \\u003c\\\"x\\\"\\u003e \u2014 Gar\\\\\u00e7om\\n\",\"callId\":1,"
            "\"tag\":\"call-1\",\"title\":\"Novo chamado\",\"url\":\"/painel\"}");
  EXPECT_EQ(OrderNotice(false, 2, "pending", std::string("\xff") + "\u2028"),
            "{\"body\":\"Confira o pedido no painel.\",\"tag\":\"order-2-pending\","
            "\"title\":\"Novo pedido \u2014 Mesa \\ufffd\\u2028\",\"url\":\"/painel\"}");
}

}  // namespace
}  // namespace corvanel::push
