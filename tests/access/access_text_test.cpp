// Form values, secret masking and the request records' defaults.
#include <gtest/gtest.h>

#include "access/form_encoding.h"
#include "access/json_text.h"
#include "access/request_info.h"
#include "access/secret_mask.h"

namespace {

// formEncode leaves letters, digits and '-', '_', '.', '~' as they are and writes every other byte
// as a percent escape in uppercase hex. So '&' and '=' inside a value become %26 and %3D and
// cannot start a new pair, a space becomes %20 rather than '+', and a three-byte UTF-8 character
// gives three escapes.
TEST(FormEncode, ReservedCharactersStayInsideOneValue) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  const Case cases[] = {
      {"plain-Value_1.~", "plain-Value_1.~"},
      {"a&b=c", "a%26b%3Dc"},
      {"p+q%r#s", "p%2Bq%25r%23s"},
      {"two words", "two%20words"},
      {"user@corp", "user%40corp"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
  };
  // Streaming the raw value names the failing case in the test's output.
  for (const Case& c : cases) EXPECT_EQ(formEncode(c.value), c.encoded) << c.value;
}

TEST(SecretMask, FormsAndUrlsKeepTheirPairsButNotTheSecrets) {
  // Only the values of client_secret and password are replaced. The encoded "p%26w" is masked
  // whole, because its escaped '&' does not end the value; a real '&' does.
  EXPECT_EQ(secret_mask::maskForm("client_id=windows&client_secret=abc&grant_type=password&password=p%26w&username=u"),
            "client_id=windows&client_secret=******&grant_type=password&password=******&username=u");
  EXPECT_EQ(secret_mask::maskForm("grant_type=refresh_token&refresh_token=r1"),
            "grant_type=refresh_token&refresh_token=******");
  // The fragment after the masked access_token survives. A URL with no secret parameter comes back
  // unchanged.
  EXPECT_EQ(secret_mask::maskUrl("https://h:1/client/services/connecting?access_token=tok#x"),
            "https://h:1/client/services/connecting?access_token=******#x");
  EXPECT_EQ(secret_mask::maskUrl("https://h:1/get-cert?enterprise_name=acme"), "https://h:1/get-cert?enterprise_name=acme");
}

TEST(SecretMask, UrlsQuotedInAnErrorTextAreMaskedInPlace) {
  const std::string url = "https://h:1/get-cert?enterprise_name=acme&access_token=tok";
  // maskUrlIn masks the given URL only where it appears in the message. When the message does not
  // contain the URL, or the URL is empty, the text is returned as it is.
  EXPECT_EQ(secret_mask::maskUrlIn("Error transferring " + url + " - server replied: Not Found", url),
            "Error transferring https://h:1/get-cert?enterprise_name=acme&access_token=****** - server replied: Not Found");
  EXPECT_EQ(secret_mask::maskUrlIn("Host h not found", url), "Host h not found");
  EXPECT_EQ(secret_mask::maskUrlIn("no URL given", ""), "no URL given");
}

TEST(SecretMask, CookieValuesInLibcurlsReportsAreMasked) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Added cookie sid=\"s3cr3t\" for domain h, path /, expire 0\n",
       "Added cookie sid=\"******\" for domain h, path /, expire 0\n"},
      {"Replaced cookie a=\"1\" for domain h; Added cookie b=\"x y\" for domain h",
       "Replaced cookie a=\"******\" for domain h; Added cookie b=\"******\" for domain h"},
      {"Added cookie empty=\"\" for domain h", "Added cookie empty=\"******\" for domain h"},
      {"Connected to h (127.0.0.1) port 443 (#0)\n", "Connected to h (127.0.0.1) port 443 (#0)\n"},
      {"Added cookie cut=\"no closing quote", "Added cookie cut=\"******"},
  };
  // Each quoted cookie value is masked, including an empty one and several on one line. A value
  // with no closing quote is masked to the end of the text, and lines with no cookie are left
  // untouched.
  for (const auto& c : cases) EXPECT_EQ(secret_mask::maskCookieValues(c.text), c.shown) << c.text;
}

TEST(SecretMask, JsonMembersAtAnyDepth) {
  Json::Value root;
  parseJsonText(R"({"access_token":"a","refresh_token":"r","code":0,"message":"ok",
                   "data":{"p12":"MIIB"},"encryption":{"aesKey":"k","aesIv":"i","type":"aes-gcm"},
                   "sms":{"phone":"1"},"verify_code":"1234","list":[{"password":"x"}]})",
                root);
  // maskJson walks nested objects and arrays, including objects inside a list, and masks members
  // by their names. Other members, such as "message" and the encryption "type", are kept.
  secret_mask::maskJson(root);
  EXPECT_EQ(root["access_token"], "******");
  EXPECT_EQ(root["refresh_token"], "******");
  EXPECT_EQ(root["code"], 0) << "a result code is not a secret";
  EXPECT_EQ(root["message"], "ok");
  EXPECT_EQ(root["data"]["p12"], "******");
  EXPECT_EQ(root["encryption"]["aesKey"], "******");
  EXPECT_EQ(root["encryption"]["aesIv"], "******");
  EXPECT_EQ(root["encryption"]["type"], "aes-gcm");
  EXPECT_EQ(root["verify_code"], "******");
  EXPECT_EQ(root["list"][0]["password"], "******");

  // The same name "code" is masked here but kept above, so masking depends on the value's type as
  // well as its name.
  Json::Value smsCode;
  parseJsonText(R"({"code":"654321"})", smsCode);
  secret_mask::maskJson(smsCode);
  EXPECT_EQ(smsCode["code"], "******") << "an SMS code sent as text";
}

TEST(JsonText, TextNestedBeyondTheReadersLimitIsNotJson) {
  Json::Value out;
  // 1200 levels of nesting passes the reader's depth limit. maskBody then handles the text as a
  // form, and since the text has no pairs it comes back unchanged.
  const std::string deep = std::string(1200, '[') + std::string(1200, ']');
  EXPECT_FALSE(parseJsonText(deep, out));
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(secret_mask::maskBody(deep), deep) << "masked as a form body, not thrown";
}

TEST(JsonText, IndentedFormOfTheKnockBody) {
  Json::Value body;
  body["enterprise"] = "acme";
  body["version"] = 1;
  // Both forms end with a newline. The indented form uses four spaces per level.
  EXPECT_EQ(indentedJson(body), "{\n    \"enterprise\": \"acme\",\n    \"version\": 1\n}\n");
  EXPECT_EQ(compactJson(body), "{\"enterprise\":\"acme\",\"version\":1}\n");
}

TEST(RequestRecords, BundleOwnership) {
  // Under AddressSanitizer a leak or a double free here fails the test program.
  {
    PKCS12Cert owning;
    // assign on an owning record frees the bundle it held before it takes the new one. A second
    // free or a leak would show under AddressSanitizer.
    owning.assign(new unsigned char[16], 16);
    owning.assign(new unsigned char[8], 8);  // the first bundle is released here
    EXPECT_EQ(owning.bytes_len, 8u);
  }
  unsigned char borrowed[4] = {1, 2, 3, 4};
  {
    PKCS12Cert notOwning;
    // With n_free false the destructor must leave p12Bytes alone; the check below reads the stack
    // array after the record is gone.
    notOwning.n_free = false;
    notOwning.p12Bytes = borrowed;
    notOwning.bytes_len = 4;
  }
  EXPECT_EQ(borrowed[0], 1);
}

}  // namespace
