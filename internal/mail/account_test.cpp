#include "mail/account.h"

#include <gtest/gtest.h>

namespace corvanel::mail {
namespace {

TEST(CopyMail, TextAndHTML) {
  const AccountMail m = CopyMail("Convite", "Ana <Chefe> & \"Cia\" 'x'", "Você foi convidada.",
                                 "https://casa.example/convite?t=a&u=b");
  EXPECT_EQ(m.Subject, "Convite");
  EXPECT_EQ(m.Text,
            "Olá, Ana <Chefe> & \"Cia\" 'x'!\n\nVocê foi convidada.\n\n"
            "https://casa.example/convite?t=a&u=b\n");
  EXPECT_EQ(m.HTML,
            "<!doctype html><html lang=\"pt-BR\"><body>"
            "<p>Olá, Ana &lt;Chefe&gt; &amp; &#34;Cia&#34; &#39;x&#39;!</p>"
            "<p>Você foi convidada.</p>"
            "<p><a href=\"https://casa.example/convite?t=a&amp;u=b\">Continuar no Corvanel</a></p>"
            "</body></html>");
}

}  // namespace
}  // namespace corvanel::mail
