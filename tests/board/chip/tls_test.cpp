// A TLS client whose key lives in the chip, against openssl s_server that demands a client
// certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support/chip_board.h"
#include "fixtures.h"
#include "kesh/keystorage.h"
#include "kesh/random.h"

using namespace chip_test;

namespace {

int send_fd(void* ctx, const unsigned char* buf, size_t len) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the test process.
  const ssize_t n = ::send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL);
  return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(n);
}

int recv_fd(void* ctx, unsigned char* buf, size_t len) {
  const ssize_t n = ::recv(*static_cast<int*>(ctx), buf, len, 0);
  // A count of zero means the peer closed the connection. It becomes CONN_EOF, a negative value,
  // so that the read loop in the test ends.
  return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : n == 0 ? MBEDTLS_ERR_SSL_CONN_EOF : static_cast<int>(n);
}

// Waits for the server to start listening: 100 tries 50 ms apart, about 5 seconds. Each try takes
// a new socket, since one whose connect failed cannot be relied on for another. The caller owns
// the returned descriptor; -1 means that no try succeeded.
int connect_local(int port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace

// Makes a CA and a server certificate, has the CA certify the chip's public key, then connects
// with that certificate. The handshake succeeds if the chip's signature satisfies the server,
// whose status page reports what it saw of the client.
TEST(ChipTls, ServerAcceptsAClientAuthenticatedByTheChipKey) {
  ChipBoard board;
  const std::string d = board.dir;
  auto sh = [&](const std::string& cmd) { return kesh_test::run("cd '" + d + "' && " + cmd + " 2>/dev/null"); };
  sh("openssl ecparam -name prime256v1 -genkey -noout -out ca.key && "
     "openssl req -new -x509 -key ca.key -subj /CN=TestCA -days 3650 -out ca.pem && "
     "openssl ecparam -name prime256v1 -genkey -noout -out srv.key && "
     "openssl req -new -key srv.key -subj /CN=server -out srv.csr && "
     "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out srv.pem");

  std::string body;
  // Starts as a failure, so a run that stops before the handshake does not pass.
  int handshake = -1;
  pid_t server = 0;
  const auto r = board.run([&] {
    kesh::keystorage ks(board.bus.get());
    ks.open();
    ks.set_authkey(kAuthKey);
    ks.configure();
    ks.personalize();
    ks.generate_pkey(0);
    kesh::keystorage::hwpkey* key = ks.get_pkey(0);
    unsigned char pem[512] = {};
    ASSERT_EQ(mbedtls_pk_write_pubkey_pem(key->pk_context(), pem, sizeof pem), 0);
    kesh_test::write_host(d + "/chip_pub.pem", bytes(pem, pem + strlen(reinterpret_cast<char*>(pem))));
    // The private key cannot leave the chip, so openssl cannot sign a request with it. The request
    // is signed with the server's key instead, and -force_pubkey puts the chip's public key into
    // the certificate.
    sh("openssl req -new -key srv.key -subj /CN=chip -out chip.csr && "
       "openssl x509 -req -in chip.csr -force_pubkey chip_pub.pem -CA ca.pem -CAkey ca.key -CAcreateserial "
       "-days 3650 -out chip.pem");
    // The port follows the process id, so test processes running side by side rarely meet: pid
    // 41234 gives 20000 + 1234 = 21234.
    const int port = 20000 + static_cast<int>(getpid() % 20000);
    // The shell starts the server in the background and prints its pid, which stol reads. -Verify
    // 1 with -verify_return_error ends the handshake if the client certificate is absent or does
    // not verify, and -naccept 1 lets the server exit after one connection.
    server = static_cast<pid_t>(std::stol(sh("(openssl s_server -accept " + std::to_string(port) +
                                             " -cert srv.pem -key srv.key -CAfile ca.pem -Verify 1 "
                                             "-verify_return_error -www -naccept 1 >server.log 2>&1 & echo $!)")));

    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    bytes cert_pem = kesh_test::read_host(d + "/chip.pem");
    // mbedTLS recognises PEM by a terminating NUL that is included in the length.
    cert_pem.push_back(0);
    ASSERT_EQ(mbedtls_x509_crt_parse(&crt, cert_pem.data(), cert_pem.size()), 0);
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    // The chip key cannot take part in a static ECDH exchange: only ephemeral suites.
    static const int suites[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, 0};
    ASSERT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              0);
    // The client does not check the server's certificate; this test is about the server checking
    // the client.
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&conf, kesh::random::rng, &kesh::random::sysrand());
    // The configuration keeps the pointer and reads up to the closing 0, so the list has to
    // outlive it.
    mbedtls_ssl_conf_ciphersuites(&conf, suites);
    // The certificate and key are held by pointer. Both must live until the context and the
    // configuration are freed, and the chip is asked to sign during the handshake.
    ASSERT_EQ(mbedtls_ssl_conf_own_cert(&conf, &crt, key->pk_context()), 0);
    ASSERT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
    int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    // The callbacks get the address of fd and read it on each call, so it must stay in scope while
    // ssl is in use.
    mbedtls_ssl_set_bio(&ssl, &fd, send_fd, recv_fd, nullptr);
    handshake = mbedtls_ssl_handshake(&ssl);
    if (handshake == 0) {
      const char request[] = "GET / HTTP/1.0\r\n\r\n";
      mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(request), sizeof request - 1);
      unsigned char buf[4096];
      int n;
      while ((n = mbedtls_ssl_read(&ssl, buf, sizeof buf)) > 0) body.append(reinterpret_cast<char*>(buf), n);
    }
    ::close(fd);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&crt);
  });
  // A pid of 0 would signal the test's own process group, hence the check.
  if (server > 0) ::kill(server, SIGTERM);
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(handshake, 0) << sh("cat server.log");
  EXPECT_NE(body.find("HTTP/1.0 200 ok"), std::string::npos) << body;
  // The server takes this subject from the certificate it received, which shows that the client
  // certificate was really presented.
  EXPECT_NE(body.find("Subject: CN=chip"), std::string::npos) << body;
  EXPECT_NE(body.find("Verify return code: 0 (ok)"), std::string::npos) << body;
}
