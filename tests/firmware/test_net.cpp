// The packet printers on the real image: Ethernet, ARP, IPv4, ICMP and UDP headers, addresses
// and the frame dump, with the headers placed in scratch RAM (at odd addresses too) and the
// console bytes compared whole.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

class NetPrinters : public fwtest::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    call("sys_init");  // console up, watchdog off
    // A routine of our own in scratch RAM that returns once UART0 has sent every byte
    // (UTRSTAT0 bit 2, transmitter empty), so that the console holds all of a printer's output.
    board.write_bytes(kDrain, {0x0c, 0x10, 0x9f, 0xe5,    // ldr r1, [pc, #12]
                               0x00, 0x20, 0x91, 0xe5,    // ldr r2, [r1]
                               0x04, 0x00, 0x12, 0xe3,    // tst r2, #4
                               0xfc, 0xff, 0xff, 0x0a,    // beq .-8
                               0x1e, 0xff, 0x2f, 0xe1,    // bx lr
                               0x10, 0x00, 0xd0, 0x01});  // UTRSTAT0
  }

  // Runs `function` with `args`, then waits for the line to go quiet; returns what it printed.
  std::string printed(const std::string& function, const std::vector<std::uint32_t>& args,
                      sim::Picos limit = 30 * sim::kPsPerSec) {
    board.call_addr(kDrain, {});
    board.clear_console();
    call(function, args, limit);
    board.call_addr(kDrain, {}, limit);
    return console();
  }
  // Places `header` at `at` and prints it with `function`.
  std::string header(const std::string& function, const Bytes& bytes, std::uint32_t at = kFrame) {
    board.write_bytes(at, bytes);
    return printed(function, {at});
  }

  static constexpr std::uint32_t kFrame = kScratch;
  static constexpr std::uint32_t kDrain = kScratch + 0x80000;
};

TEST_F(NetPrinters, MacAddress) {
  board.write_bytes(kFrame, {0x00, 0x0a, 0x00, 0x00, 0x00, 0xff});
  EXPECT_EQ(printed("uart0_putMac", {kFrame}), "00:0a:00:00:00:ff");
  board.write_bytes(kFrame + 1, {0xde, 0xad, 0xbe, 0xef, 0x01, 0x90});
  EXPECT_EQ(printed("uart0_putMac", {kFrame + 1}), "de:ad:be:ef:01:90");
}

TEST_F(NetPrinters, DottedForm) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0xC0A80001, "192.168.0.1"},
      {0, "0.0.0.0"},
      {0xFFFFFFFF, "255.255.255.255"},
      {0x0A000102, "10.0.1.2"},
  };
  for (const auto& [addr, text] : cases) EXPECT_EQ(printed("uart0_putIp", {addr}), text);
}

TEST_F(NetPrinters, EthernetHeader) {
  const Bytes frame{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00,
                    0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x06};
  const std::string expected =
      "Cabecera Ethernet:\n"
      "Tipo: 806 SRC: 00:11:22:33:44:55 -> DST: ff:ff:ff:ff:ff:ff\n";
  EXPECT_EQ(header("uart0_putEthHeader", frame), expected);
  EXPECT_EQ(header("uart0_putEthHeader", frame, kFrame + 0x101), expected);
}

TEST_F(NetPrinters, ArpHeaderOperations) {
  // Its 32-bit addresses sit at offsets 14 and 24: unaligned even in an aligned header.
  Bytes arp{0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
            0xc0, 0xa8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x02};
  const std::pair<Bytes, const char*> ops[] = {
      {{0x00, 0x01}, "REQUEST"},
      {{0x00, 0x02}, "REPLY"},
      {{0x01, 0x00}, "UNKNOWN"},
      {{0x00, 0x03}, "UNKNOWN"},
  };
  for (const auto& [op, name] : ops) {
    arp[6] = op[0];
    arp[7] = op[1];
    EXPECT_EQ(header("uart0_putArpHeader", arp), std::string("Cabecera ARP:\n"
                                                             "Operacion:   ") +
                                                     name +
                                                     "\n"
                                                     "MAC origen:  00:11:22:33:44:55\n"
                                                     "IP origen:   192.168.0.1\n"
                                                     "MAC destino: 00:00:00:00:00:00\n"
                                                     "IP destino:  192.168.0.2\n");
  }
}

// An echo request: 45 00 00 54 00 00 40 00 40 01, from 10.0.0.1 to 172.16.254.3.
Bytes ip_header(std::uint8_t vhl = 0x45, std::uint8_t proto = 0x01, std::uint8_t off_hi = 0x40,
                std::uint8_t off_lo = 0x00) {
  return {vhl,  0x00, 0x00, 0x54, 0x00, 0x00, off_hi, off_lo, 0x40, proto,
          0x12, 0x34, 0x0a, 0x00, 0x00, 0x01, 0xac,   0x10,   0xfe, 0x03};
}

std::string ip_text(const std::string& version, const std::string& proto, const std::string& off,
                    const std::string& flags) {
  return "Cabecera IP:\n"
         "Version:    " +
         version +
         "\n"
         "Protocolo:  " +
         proto +
         "\n"
         "IP origen:  10.0.0.1\n"
         "IP destino: 172.16.254.3\n"
         "Tamanno:    0.0.0.84\n"
         "Offset:     " +
         off +
         "\n"
         "Flags:      " +
         flags + "\n";
}

TEST_F(NetPrinters, IpHeaderAtEveryAlignment) {
  const std::string expected = ip_text("4", "ICMP", "0.0.0.0", "DF ");
  for (std::uint32_t skew = 0; skew < 4; ++skew)
    EXPECT_EQ(header("uart0_putIpHeader", ip_header(), kFrame + 0x200 + skew), expected) << skew;
}

TEST_F(NetPrinters, IpHeaderProtocols) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {6, "TCP"}, {17, "UDP"}, {1, "ICMP"}, {2, "UNKNOWN"}, {0, "UNKNOWN"}, {255, "UNKNOWN"},
  };
  for (const auto& [proto, name] : cases)
    EXPECT_EQ(header("uart0_putIpHeader", ip_header(0x45, proto)),
              ip_text("4", name, "0.0.0.0", "DF "))
        << int(proto);
}

TEST_F(NetPrinters, IpHeaderVersionFlagsAndOffset) {
  struct Case {
    std::uint8_t vhl, off_hi, off_lo;
    const char *version, *off, *flags;
  };
  const Case cases[] = {
      {0x45, 0x00, 0x00, "4", "0.0.0.0", ""},       {0x45, 0x20, 0x00, "4", "0.0.0.0", "MF "},
      {0x45, 0x60, 0x00, "4", "0.0.0.0", "DF MF "}, {0x45, 0x21, 0x2c, "4", "0.0.1.44", "MF "},
      {0x45, 0xbf, 0xff, "4", "0.0.31.255", "MF "},  // the reserved top bit is no flag
      {0x54, 0x40, 0x00, "5", "0.0.0.0", "DF "},     // version is the high nibble
  };
  for (const Case& c : cases)
    EXPECT_EQ(header("uart0_putIpHeader", ip_header(c.vhl, 0x01, c.off_hi, c.off_lo)),
              ip_text(c.version, "ICMP", c.off, c.flags))
        << int(c.off_hi) << " " << int(c.off_lo);
}

TEST_F(NetPrinters, IcmpHeader) {
  struct Case {
    std::uint8_t type, code;
    const char* text;
  };
  const Case cases[] = {
      {3, 13, "Cabecera ICMP:\nTipo:    UNKNOWN\nCodigo : 0xd\n"},
      {0, 0, "Cabecera ICMP:\nTipo:    ECHO REPLY\nCodigo : 0x0\n"},
      {8, 0, "Cabecera ICMP:\nTipo:    ECHO REQUEST\nCodigo : 0x0\n"},
      {11, 0xff, "Cabecera ICMP:\nTipo:    UNKNOWN\nCodigo : 0xff\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(header("uart0_putIcmpHeader", {c.type, c.code, 0xf7, 0xff, 0x00, 0x01, 0x00, 0x02},
                     kFrame + 3),
              c.text);
}

TEST_F(NetPrinters, UdpHeader) {
  const Bytes udp{0x00, 0x35, 0x1f, 0x90, 0x00, 0x1c, 0xab, 0xcd};
  const std::string expected =
      "Cabecera UDP\n"
      "Puerto origen:  0.0.0.53\n"
      "Puerto destino: 0.0.31.144\n"
      "Tamanno:        0.0.0.28\n";
  EXPECT_EQ(header("uart0_putUdpHeader", udp), expected);
  EXPECT_EQ(header("uart0_putUdpHeader", udp, kFrame + 1), expected);
}

// The virtual board's core loads unaligned halfwords and words as a modern core does, whereas an
// ARM7TDMI rotates a misaligned word and leaves a misaligned halfword undefined: a header at an
// odd address prints right here even when a printer reads it wrongly. So the code itself is
// checked: no halfword load at all, and word or multiple loads only from the stack or the
// function's own literal pool.
TEST_F(NetPrinters, PrintersReadHeaderFieldsByteByByte) {
  for (const char* name :
       {"uart0_putEthHeader", "uart0_putArpHeader", "uart0_putIpHeader", "uart0_putIcmpHeader",
        "uart0_putUdpHeader", "uart0_putMac", "uart0_putFrame", "checksum", "memcmp"}) {
    const sim::Symbol fn = board.symbol(name);
    ASSERT_TRUE(fn.is_func && fn.size >= 8 && fn.size % 4 == 0) << name;
    const Bytes code = board.read_bytes(fn.addr, fn.size);
    std::vector<std::uint32_t> words(fn.size / 4);
    for (std::size_t k = 0; k < words.size(); ++k)
      words[k] = code[4 * k] | code[4 * k + 1] << 8 | code[4 * k + 2] << 16 |
                 static_cast<std::uint32_t>(code[4 * k + 3]) << 24;
    auto rn = [](std::uint32_t w) { return (w >> 16) & 0xf; };
    auto is_word_load = [](std::uint32_t w) {  // LDR (not LDRB)
      return (w & 0x0c500000) == 0x04100000;
    };
    // Words the function reads as data through pc: its literal pool.
    std::vector<bool> literal(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::uint32_t w = words[k];
      if (is_word_load(w) && rn(w) == 15 && !(w & 0x02000000)) {
        const std::int64_t off = (w & 0x00800000) ? (w & 0xfff) : -std::int64_t(w & 0xfff);
        const std::int64_t at = std::int64_t(4 * k) + 8 + off;
        if (at >= 0 && at < std::int64_t(fn.size) && at % 4 == 0) literal[at / 4] = true;
      }
    }
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (literal[k]) continue;
      const std::uint32_t w = words[k];
      const bool halfword_load = (w & 0x0e100090) == 0x00100090 && (w & 0x20) != 0;  // LDRH, LDRSH
      const bool multiple_load = (w & 0x0e100000) == 0x08100000;
      const bool stray_word_load = is_word_load(w) && rn(w) != 15 && rn(w) != 13;
      EXPECT_FALSE(halfword_load || stray_word_load || (multiple_load && rn(w) != 13))
          << name << "+0x" << std::hex << 4 * k << ": " << w;
    }
  }
}

// The dump as an independent formulation: "    %05u - " and "%02x:" per byte.
std::string dump_of(const Bytes& bytes) {
  std::string out;
  char buf[32];
  for (std::size_t line = 0; line < bytes.size(); line += 10) {
    std::snprintf(buf, sizeof buf, "    %05zu - ", line);
    out += buf;
    for (std::size_t k = line; k < bytes.size() && k < line + 10; ++k) {
      std::snprintf(buf, sizeof buf, "%02x:", bytes[k]);
      out += buf;
    }
    out += "\n";
  }
  return out;
}

TEST_F(NetPrinters, FrameDumpShortFrames) {
  Bytes twelve;
  for (std::uint8_t k = 0; k < 12; ++k) twelve.push_back(k);
  board.write_bytes(kFrame + 1, twelve);
  EXPECT_EQ(printed("uart0_putFrame", {kFrame + 1, 12}),
            "    00000 - 00:01:02:03:04:05:06:07:08:09:\n"
            "    00010 - 0a:0b:\n");
  EXPECT_EQ(printed("uart0_putFrame", {kFrame + 1, 0}), "");
  EXPECT_EQ(printed("uart0_putFrame", {kFrame + 1, 10}),
            "    00000 - 00:01:02:03:04:05:06:07:08:09:\n");
  EXPECT_EQ(printed("uart0_putFrame", {kFrame + 3, 1}), "    00000 - 02:\n");
}

TEST_F(NetPrinters, FrameDumpOfTheLongestFrame) {
  Bytes frame(65535);
  for (std::size_t k = 0; k < frame.size(); ++k)
    frame[k] = static_cast<std::uint8_t>(k * 7 + (k >> 8));
  board.write_bytes(kFrame, frame);
  const std::string out = printed("uart0_putFrame", {kFrame, 65535}, 120 * sim::kPsPerSec);
  const std::string last = "    65530 - " + dump_of(Bytes(frame.end() - 5, frame.end())).substr(12);
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
  EXPECT_NE(out.find("\n    09990 - "), std::string::npos);
  EXPECT_NE(out.find("\n    10000 - "), std::string::npos);
  EXPECT_TRUE(out == dump_of(frame)) << "dump differs from byte " << [&] {
    const std::string want = dump_of(frame);
    std::size_t k = 0;
    while (k < out.size() && k < want.size() && out[k] == want[k]) ++k;
    return k;
  }();
}

}  // namespace
