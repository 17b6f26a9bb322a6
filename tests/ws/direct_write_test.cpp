#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ws/direct_write.hpp"

namespace orvanta::ws::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The frame's header (length in 7, 16 or 64 bits), the key after it, and the payload masked
// with the key: unmasked, it is the text again.
TEST(MaskedTextFrame, LengthsAtTheirBoundsAndTheMaskedPayload) {
  struct Case {
    std::size_t size;
    std::size_t header;  // bytes before the key
  };
  const std::array<unsigned char, 4> key{0x12, 0x34, 0xAB, 0xFF};
  for (const Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}, Case{70001, 10}}) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string frame = "kept";
    append_masked_text(frame, text, key);
    ASSERT_EQ(frame.size(), 4 + c.header + 4 + c.size);
    const auto* f = reinterpret_cast<const unsigned char*>(frame.data()) + 4;
    EXPECT_EQ(f[0], 0x81);  // FIN, text
    EXPECT_EQ(f[1] & 0x80, 0x80);
    std::uint64_t len = f[1] & 0x7F;
    if (c.header == 4) {
      EXPECT_EQ(len, 126u);
      len = (std::uint64_t(f[2]) << 8) | f[3];
    } else if (c.header == 10) {
      EXPECT_EQ(len, 127u);
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | f[2 + i];
    }
    EXPECT_EQ(len, c.size);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), f + c.header));
    std::string payload = frame.substr(4 + c.header + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    EXPECT_EQ(payload, text);
  }
}

struct Done final : WriteDone {
  int calls = 0;
  bool ok = false;
  void written(bool o) override {
    ++calls;
    ok = o;
  }
};

// A socket with small buffers, written at once until it takes only part of a record: the rest
// goes out, and a write of the layers started meanwhile follows it on the wire, whole, however
// many turns the rest takes to get through a peer that reads in small pieces.
TEST(CountedSocket, TheRestOfARecordGoesOutBeforeTheLayersNextWrite) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  CountedSocket client(io.get_executor());
  client.open(tcp::v4());
  client.set_option(asio::socket_base::send_buffer_size(4096));
  client.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();

  std::string expected;
  auto done = std::make_shared<Done>();
  Direct how = Direct::Sent;
  for (int i = 0; how == Direct::Sent; ++i) {
    ASSERT_LT(i, 10000) << "the socket never filled up";
    ASSERT_TRUE(client.idle());
    const std::string record(16000, static_cast<char>('a' + i % 26));
    how = client.send_now(record, done);
    expected += record;
  }
  ASSERT_EQ(how, Direct::Pending);
  EXPECT_FALSE(client.idle());

  const std::string layers(16000, 'Z');
  expected += layers;
  bool layers_written = false;
  asio::async_write(client, asio::buffer(layers), [&](const boost::system::error_code& ec, std::size_t n) {
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, layers.size());
    layers_written = true;
  });

  std::string received;
  std::array<char, 700> piece{};
  std::function<void()> read_more = [&] {
    peer.async_read_some(asio::buffer(piece), [&](const boost::system::error_code& ec, std::size_t n) {
      ASSERT_FALSE(ec);
      received.append(piece.data(), n);
      if (received.size() < expected.size()) read_more();
    });
  };
  read_more();
  io.run();

  EXPECT_EQ(done->calls, 1);
  EXPECT_TRUE(done->ok);
  EXPECT_TRUE(layers_written);
  EXPECT_TRUE(client.idle());
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the bytes of two writes interleaved";
}

}  // namespace
}  // namespace orvanta::ws::test
