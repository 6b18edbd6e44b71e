/*
 * Pins the JSON text of the authentication body, its escaping and the input of its token, mostly
 * against literal strings, so a changed key order or separator shows up as a failure.
 */
#include "internal/wire/message_body_auth.h"

#include "support/md5/md5.h"

#include <gtest/gtest.h>

namespace ostrel::wire {
namespace {

TEST(AuthMessageBody, FourteenKeysInOrderWithEmptyValues) {
  AuthMessageBody body;
  body.Ticket = "t1";
  body.UserId = -7;
  body.Token = AuthToken(-7, "t1", "k");
  body.Method = "aes-192-cfb";
  body.Device = R"({"os":"Windows"})";
  // Device is itself JSON text, so its quotes must come out escaped inside the outer string.
  EXPECT_EQ(
      body.ToJSON(),
      R"({"ticket":"t1","userId":-7,"localAddr":"","token":")" + body.Token +
          R"(","originHost":"","originPort":0,"arg":"","uuid":"","device":"{\"os\":\"Windows\"}",)"
          R"("method":"aes-192-cfb","scheme":"","remoteAddr":"","host":"","agent":""})");
}

TEST(AuthMessageBody, HtmlCharactersAreEscaped) {
  AuthMessageBody body;
  body.Host = "<a&b>";
  body.OriginPort = 443;
  const std::string json = body.ToJSON();
  EXPECT_NE(json.find(R"("originPort":443)"), std::string::npos);
  EXPECT_NE(json.find(R"("host":"\u003ca\u0026b\u003e")"), std::string::npos) << json;
}

TEST(AuthMessageBody, TokenIsMd5OfUserTicketAndKey) {
  EXPECT_EQ(AuthToken(42, "ticket", "key"), md5::Md5("42@ticket@key"));
  // An empty ticket keeps both separators, hence the two adjacent @ signs.
  EXPECT_EQ(AuthToken(-1, "", "k"), md5::Md5("-1@@k"));
  // An MD5 digest has 16 bytes, written as two digits apiece.
  EXPECT_EQ(AuthToken(1, "t", "k").size(), 32u);
}

}  // namespace
}  // namespace ostrel::wire
