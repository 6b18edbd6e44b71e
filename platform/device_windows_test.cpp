// The Windows device facilities: the query command's output in both of its
// encodings, the registry, the adapters and the search path.
#include "platform/device.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace ostrel::platform {
namespace {

std::string utf16le(std::u16string_view text, bool bom = true) {
  std::string out = bom ? std::string("\xff\xfe") : std::string();
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xff));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(DecodeQueryOutput, Utf16WithMarkAndTheConsoleCodePageBothDecode) {
  const std::pair<std::string, std::string> cases[] = {
      // What the query command writes under a compatibility layer.
      {utf16le(u"SerialNumber\r\n0  \r\n"), "SerialNumber\n0  \n"},
      {utf16le(u"Manufacturer\r\nK\u00e4se \u65e5\u672c\r\n"),
       "Manufacturer\nK\xc3\xa4se \xe6\x97\xa5\xe6\x9c\xac\n"},
      {utf16le(u"x\U0001F600y"), "x\xf0\x9f\x98\x80y"},  // a surrogate pair
      {utf16le(u""), ""},
      // What the system's own command writes to a pipe: its console's code
      // page.
      {"SerialNumber  \r\r\nPF0ABC12  \r\r\n\r\r\n", "SerialNumber  \nPF0ABC12  \n\n"},
      {"", ""},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(DecodeQueryOutput(raw), text);
  // The OEM code page, not the ANSI one: 0x82 is "e acute" in the western
  // OEM pages and a low quotation mark in the western ANSI page.
  if (::GetOEMCP() == 437 || ::GetOEMCP() == 850) {
    EXPECT_EQ(DecodeQueryOutput("Caf\x82\r\n"), "Caf\xc3\xa9\n");
  }
}

// The management service answers the queries the query command makes, with
// the same values.
TEST(WindowsDevice, ManagementQueries) {
  auto provider = NewDeviceProvider();
  auto manufacturer = provider->QueryManagement("Win32_ComputerSystem", "Manufacturer");
  ASSERT_TRUE(manufacturer) << manufacturer.error().Text();
  EXPECT_EQ(manufacturer->size(), 1u);
  auto serial = provider->QueryManagement("Win32_BIOS", "SerialNumber");
  ASSERT_TRUE(serial) << serial.error().Text();
  ASSERT_EQ(serial->size(), 1u);
  if (auto wmic = provider->LookPath("wmic")) {
    auto out = provider->RunCapture(*wmic, {"bios", "get", "serialnumber"});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_NE(out->find((*serial)[0]), std::string::npos) << *out;
  }
  // No such class: an error (Windows) or no instance (wine).
  auto none = provider->QueryManagement("Win32_NoSuchClassOfOurs", "Name");
  EXPECT_TRUE(!none || none->empty());
}

TEST(WindowsDevice, RegistryAdaptersAndSearchPath) {
  auto provider = NewDeviceProvider();
  auto product = provider->ReadMachineRegistryString(
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName");
  ASSERT_TRUE(product) << product.error().Text();
  EXPECT_NE(product->find("Windows"), std::string::npos) << *product;
  EXPECT_FALSE(provider->ReadMachineRegistryString("SOFTWARE\\NoSuchKeyOfOurs", "ProductName"));
  EXPECT_FALSE(provider->ReadMachineRegistryString(
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "NoSuchValueOfOurs"));

  auto interfaces = provider->Interfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().Text();
  bool loopback = false;
  for (const NetInterface& ni : *interfaces) {
    for (const std::string& a : ni.addresses) loopback = loopback || a == "127.0.0.1/8";
  }
  EXPECT_TRUE(loopback);

  auto shell = provider->LookPath("cmd");
  ASSERT_TRUE(shell) << shell.error().Text();
  EXPECT_NE(shell->find("cmd"), std::string::npos);
  EXPECT_FALSE(provider->LookPath("no-such-program-of-ours"));

  auto echoed = provider->RunCapture(*shell, {"/c", "echo hello"});
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(*echoed, "hello\n");
  EXPECT_FALSE(provider->RunCapture(*shell, {"/c", "exit 3"}));
}

}  // namespace
}  // namespace ostrel::platform
