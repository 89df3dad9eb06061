// Seeds: each reader's answers as the engines write them.

#include <cstdint>
#include <string>
#include <vector>

// The first byte modulo 4 picks the reader: 0 state, 1 status, 2 pushed ping, 3 WireGuard peers.
// It is built with a count because a plain "\0" literal would give an empty string.
std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // The state answer has an INFO line ahead of it, and the push holds ping-restart beside ping.
  // The WireGuard answer repeats the handshake seconds with a value of twenty nines, too large for
  // 64 bits, while the target demands that no kept time is negative.
  const std::string seeds[] = {
      std::string(1, '\0') +
          ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
          "1700000000,CONNECTED,SUCCESS,10.67.0.2,10.93.0.1,1194,,\r\nEND\r\n",
      std::string(1, '\1') +
          "OpenVPN STATISTICS\r\nUpdated,2023-11-14 22:13:20\r\nTUN/TAP read bytes,1200\r\n"
          "TUN/TAP write bytes,3400\r\nTCP/UDP read bytes,5600\r\nTCP/UDP write bytes,7800\r\n"
          "Auth read bytes,900\r\nEND\r\n",
      std::string(1, '\2') +
          "2023-11-14 22:13:20 PUSH: Received control message: 'PUSH_REPLY,route-gateway "
          "10.8.0.1,ping 10,ping-restart 60,ifconfig 10.8.0.2 255.255.255.0'\n",
      std::string(1, '\3') +
          "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
          "listen_port=51820\n"
          "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
          "endpoint=10.93.0.1:51820\nlast_handshake_time_sec=1700000090\n"
          "last_handshake_time_nsec=250\ntx_bytes=38333\nrx_bytes=2224\n"
          "last_handshake_time_sec=99999999999999999999\nerrno=0\n\n",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
