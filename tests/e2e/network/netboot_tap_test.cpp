// The production line: a card strapped for the production test (MIO 46 low) takes the beacon of
// the project's boot server on a TAP device, boots the set the server sends over TLS, and hands
// off to it; nothing of it is in the card's flash.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "e2e/network/netns.h"
#include "support/scratch_dir.h"

using namespace e2e;

namespace {

// The card's process brings this device into being through --tap, and it goes when that process
// ends. The fixed name cannot clash with the host's devices, because the program runs in a network
// namespace of its own.
constexpr char kTap[] = "qboot0";
constexpr char kLinuxAddress[] = "169.254.202.1";

// Each test calls prepare() first and starts its server second: the address a server binds to
// exists only after startCard() has configured the TAP device. The card simply listens for beacons
// in the meantime. Both processes log to files in the scratch folder, and the tests judge a boot
// by polling those logs.
struct NetbootOverTap : testing::Test {
  void SetUp() override {
    // GTEST_SKIP returns from here, so dir stays an empty path and both pids stay -1; TearDown()
    // still runs after a skip and relies on exactly that.
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    dir = test_support::scratch_dir("quarn-netboot");
    board = dir / "board";
    set = dir / "set";
    cardLog = (dir / "card.log").string();
    serverLog = (dir / "server.log").string();
  }
  void TearDown() override {
    // The processes end before the folder goes, since they write their logs into it. The test for
    // a positive pid matters: stop() negates the pid to signal a process group, so -1 would turn
    // into process 1.
    for (pid_t p : {card, server})
      if (p > 0) stop(p);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The strapped board with its firmware set (with its companion, which a network boot does not
  // take), and the card started on the TAP device; the plain firmware's path.
  std::filesystem::path prepare() {
    // One 4-byte little-endian word and 3000 times a 15-byte text make 45004 bytes, repetitive
    // enough for LZMA to shrink well.
    const auto fw = dir / "fw.bin";
    EXPECT_EQ(0, std::system((std::string(PYTHON3 " -c \"import struct,sys;open(sys.argv[1],'wb').write(struct.pack("
                                                  "'<I',0xEAFFFFFE)+b'served firmware'*3000)\" ") +
                              fw.string())
                                 .c_str()));
    // Other tests depend on these values: the handoff lines name address 0x00100000, the tampering
    // row searches the manifest for "3.0", and vecc=on yields the app.bin.vecc companion whose
    // absence from the server's log is checked.
    EXPECT_EQ(0, std::system((std::string(PYTHON3 " " IMAGE_SET " --out ") + set.string() +
                              " --version 3.0 --component name=app.bin,type=bin,file=" + fw.string() +
                              ",address=0x00100000,compression=lzma,vecc=on > /dev/null")
                                 .c_str()));
    // The volumes are created with no boot set on them, so unless a test's hook adds one, a
    // handoff can only come from the network.
    for (const char* volume : {"flash0", "flash1"})
      EXPECT_EQ(
          0, std::system(
                 (std::string(QUARN_FSIMAGE) + " " + board.string() + " " + volume + " create > /dev/null").c_str()));
    EXPECT_EQ(0, std::system(
                     (std::string(PYTHON3 " " EEPROM_IMAGE " " EEPROM_DEMO " ") + (board / "ctrl_eeprom.bin").string())
                         .c_str()));
    std::ofstream(board / "straps") << "mio46=0\n";
    // The hook runs when the set, the volumes, the EEPROM and the straps all exist but the card
    // has not started, so it may change any of them. Moved after startCard(), it would race with
    // the boot.
    if (beforeStart) beforeStart();
    startCard();
    return fw;
  }
  // One boot of the card on the TAP device, its wire recorded when pcap names a file.
  void startCard() {
    // The exec replaces the shell with the card, so waitpid() on this pid yields the card's own
    // exit status. The log is truncated at each start and thus holds the current boot only.
    card = spawn(std::string("exec ") + QUARN_CARD + " --board " + board.string() + " --real-time --tap " + kTap +
                 " --boots 1" + (pcap.empty() ? "" : " --pcap " + pcap) + " > " + cardLog + " 2>&1");
    EXPECT_GT(card, 0);
    bool up = false;
    // The device appears some time after the process starts, so this polls for up to 100 times 100
    // ms, about ten seconds. Configuring the address before then would fail.
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up = std::system((std::string("ip link show ") + kTap + " > /dev/null 2>&1").c_str()) == 0;
    }
    EXPECT_TRUE(up) << readAll(cardLog);
    EXPECT_EQ(0, std::system((std::string("ip link set dev ") + kTap + " up && ip addr add " + kLinuxAddress +
                              "/16 brd + dev " + kTap)
                                 .c_str()));
  }
  // The card's exit status once it ends within a minute; -1 when it does not (it keeps running).
  int cardEnds() {
    // The value returned is the raw wait status, to be read with WIFEXITED and WEXITSTATUS.
    int status = -1;
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(card, &status, WNOHANG) == card) {
        // The pid is reaped and may be reused, so it must not be signalled again in TearDown().
        // Tests also read card == -1 as the sign that the card finished, which the returned -1
        // alone would not tell.
        card = -1;
        return status;
      }
    }
    return -1;
  }
  // Waits until the file holds the text; false after the seconds.
  static bool waitFor(const std::string& file, const std::string& text, int seconds) {
    // The whole file is read anew ten times a second, so 30 seconds means 300 reads. A file that
    // does not exist yet reads as empty text, so waiting may begin before its writer has created
    // it.
    for (int i = 0; i < seconds * 10; ++i) {
      if (readAll(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The text stands in single quotes for the shell, which keeps the "!" literal, and so must not
  // contain a single quote itself. Binding to kLinuxAddress sets the sender address, which the
  // card then uses as the boot server's. Failures are ignored here; callers repeat the beacon and
  // check the card's log.
  static void beacon(const std::string& text) {
    std::system((std::string("echo -n '") + text +
                 "' | socat - UDP-DATAGRAM:169.254.255.255:9951,broadcast,bind=" + kLinuxAddress + " 2>/dev/null")
                    .c_str());
  }
  // The chip personalised by the security start-up, the test root among the device keystore's roots; the
  // SoC's state for the mode (hardware, or enforced with JTAG disabled).
  void label(bool enforced) {
    // The probe program reads these lines at its start: it takes the labelling role, computes the
    // premaster key before the start-up, and adds the root certificate to the system keystore
    // after it.
    std::ofstream(board / "probe") << "type=2\npremaster=1\ntrust=" PKI_FIXTURES "/root.der\n";
    std::ofstream(board / "soc") << "efuse=burnt\n";
    // run() returns only when the probe has ended, so the keystore is complete before the card
    // starts. The probe prints this line after adding the certificate; an exception would print
    // "probe: error" instead. A failed assertion leaves label() only, not its caller.
    ASSERT_NE(
        std::string::npos,
        run(std::string(SECURITY_PROBE) + " --board " + board.string() + " --boots 1 2>&1").find("probe: trusts"));
    std::filesystem::remove(board / "probe");
    // Opening the file again truncates it, so the efuse line has to be written a second time. JTAG
    // is disabled only now, after the labelling run.
    std::ofstream(board / "soc") << "efuse=burnt\n" << (enforced ? "jtag=disabled\n" : "");
  }

  std::filesystem::path dir, board, set;
  // An empty pcap means that startCard() records nothing.
  std::string cardLog, serverLog, pcap;
  // A value of -1 means there is no process to stop.
  pid_t card = -1, server = -1;
  // When left empty, prepare() skips it. The tests that loop over rows reuse one fixture object
  // and therefore assign it anew for each row.
  std::function<void()> beforeStart;
};

TEST_F(NetbootOverTap, TheStrappedCardBootsTheServersSet) {
  const auto fw = prepare();
  // This server sends its own beacons, so the test has no need of beacon() or socat.
  server = spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() +
                 " --beacon-to 169.254.255.255 --bind " + kLinuxAddress + " --port 40000 > " + serverLog + " 2>&1");
  ASSERT_GT(server, 0);

  const int status = cardEnds();
  const std::string out = readAll(cardLog);
  // This comes before the status is judged: a card still running leaves the pid set and the status
  // at -1, which says nothing about an exit.
  ASSERT_EQ(-1, card) << "the card did not finish:\n" << out << readAll(serverLog);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(std::string::npos, out.find("Production Test Boot Activated")) << out;
  EXPECT_NE(std::string::npos, out.find(std::string("Boot server notification 'boot!40000' from '") + kLinuxAddress))
      << out;
  EXPECT_NE(std::string::npos, out.find("QUARN - handoff to 0x00100000")) << out;
  // The sum is of the plain fw.bin although the set carries it LZMA-compressed, so a match shows
  // that the card unpacked the image correctly. The substr drops the newline that ends the
  // command's output.
  const std::string sum = run("sha256sum " + fw.string() + " | cut -c1-64");
  EXPECT_NE(std::string::npos, out.find("sha256 " + sum.substr(0, 64))) << out;
  const std::string said = readAll(serverLog);
  EXPECT_NE(std::string::npos, said.find("card says 'BOOTING'")) << said;
  EXPECT_NE(std::string::npos, said.find("card: app.bin -> ok 0 \"ok\"")) << said;
  // The set does contain the companion file; the server's log shows that the card never asked for
  // it.
  EXPECT_EQ(std::string::npos, said.find("app.bin.vecc")) << said;
  EXPECT_NE(std::string::npos, said.find("card: quit -> ok 0 \"Quit OK\"")) << said;
}

// Two boots of one board in a row, both recorded: a board without a usable crypto chip has the
// same fixed inputs on every boot, and still neither the ClientHello's random nor the ECDHE point
// repeats. The random's first four bytes are the card's clock, so the other 28 are compared.
TEST_F(NetbootOverTap, TwoBootsOfOneBoardSendDifferentRandomsAndPoints) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  struct hello {
    std::string random, point;
  } seen[2];
  for (int boot = 0; boot < 2; ++boot) {
    pcap = (dir / ("boot" + std::to_string(boot) + ".pcap")).string();
    // Only the first boot builds the board. The second starts the card on the same folder, so
    // whatever the first boot left there is kept and nothing is created afresh.
    if (boot == 0)
      prepare();
    else
      startCard();
    // A server for each boot: its beacon goes with the TAP device when the card ends.
    const std::string port = std::to_string(40020 + boot);
    server = spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() +
                   " --beacon-to 169.254.255.255 --bind " + kLinuxAddress + " --port " + port + " > " + serverLog +
                   " 2>&1");
    ASSERT_GT(server, 0);
    const int status = cardEnds();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "boot " << boot << " ends with " << status << ":\n" << readAll(cardLog) << readAll(serverLog);
    stop(server);
    server = -1;
    // The port is not one tshark associates with TLS, so -d tells it to decode that port as TLS;
    // without this the handshake filters would match nothing.
    const std::string tshark = "tshark -r " + pcap + " -d tcp.port==" + port + ",tls -T fields ";
    seen[boot].random = run(tshark + "-Y tls.handshake.type==1 -e tls.handshake.random 2>/dev/null");
    seen[boot].point = run(tshark + "-Y tls.handshake.type==16 -e tls.handshake.client_point 2>/dev/null");
    // A random of 32 bytes prints as 64 hex digits and a newline, 65 characters. No ClientHello
    // would give 0 and two would give 130, so the size also proves there was exactly one.
    ASSERT_EQ(seen[boot].random.size(), 65u) << "one ClientHello in boot " << boot << ":\n" << seen[boot].random;
    // The point's length depends on the curve, so only a lower bound is checked; a newline found
    // first at the very end means a single line, hence one message.
    ASSERT_TRUE(seen[boot].point.size() > 64 && seen[boot].point.find('\n') == seen[boot].point.size() - 1)
        << "one ClientKeyExchange in boot " << boot << ":\n" << seen[boot].point;
  }
  EXPECT_NE(seen[0].random.substr(8), seen[1].random.substr(8));
  EXPECT_NE(seen[0].point, seen[1].point);
}

TEST_F(NetbootOverTap, ABeaconSentWithSocatIsTakenToo) {
  if (std::system("command -v socat > /dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  prepare();
  server =
      spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() + " --beacon-to 169.254.255.255 --bind " +
            kLinuxAddress + " --port 40001 --no-beacon > " + serverLog + " 2>&1");
  ASSERT_GT(server, 0);
  std::string out;
  // At most 300 rounds of 100 ms, with a beacon every tenth round. The repeats are needed because
  // a datagram sent before the card listens is lost.
  for (int i = 0; i < 300 && out.find("handoff to") == std::string::npos; ++i) {
    if (i % 10 == 0) beacon("socat!40001");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = readAll(cardLog);
  }
  EXPECT_NE(std::string::npos, out.find(std::string("Boot server notification 'socat!40001' from '") + kLinuxAddress))
      << out;
  EXPECT_NE(std::string::npos, out.find("QUARN - handoff to 0x00100000")) << out << readAll(serverLog);
}

TEST_F(NetbootOverTap, BeaconsWithoutAValidPortAreIgnoredAndTheNextGoodOneIsTaken) {
  if (std::system("command -v socat > /dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  prepare();
  server =
      spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() + " --beacon-to 169.254.255.255 --bind " +
            kLinuxAddress + " --port 40002 --no-beacon > " + serverLog + " 2>&1");
  ASSERT_GT(server, 0);
  waitFor(cardLog, "Starting to listen for bootserver beacon", 30);
  std::string out;
  // In turn: a port of zero, one above 65535, one that is no number, and one too large for 64
  // bits.
  const char* const hostile[] = {"boot!0", "boot!70000", "boot!text", "boot!99999999999999999999"};
  // Until the card has seen every hostile beacon, then the good one.
  for (int i = 0; i < 100; ++i) {
    for (const char* text : hostile) beacon(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out = readAll(cardLog);
    bool all = true;
    // The closing quote belongs to the search, so a beacon counts only when the card logged its
    // complete text.
    for (const char* text : hostile) all = all && out.find(std::string("'") + text + "'") != std::string::npos;
    if (all) break;
  }
  // This has to be checked before the good beacon goes out, since from then on the line is
  // expected.
  EXPECT_EQ(std::string::npos, out.find("Boot from network address")) << out;
  for (int i = 0; i < 300 && out.find("handoff to") == std::string::npos; ++i) {
    if (i % 10 == 0) beacon("boot!40002");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = readAll(cardLog);
  }
  for (const char* text : hostile) EXPECT_NE(std::string::npos, out.find(std::string("'") + text + "'")) << out;
  EXPECT_NE(std::string::npos, out.find("Notification without a valid port ignored")) << out;
  EXPECT_NE(std::string::npos, out.find(std::string("Boot from network address ") + kLinuxAddress + ":40002")) << out;
  EXPECT_NE(std::string::npos, out.find("QUARN - handoff to 0x00100000")) << out << readAll(serverLog);
}

TEST_F(NetbootOverTap, TheCardsClientMeetsOpensslsServerAndFramesCrossBothWays) {
  if (std::system("command -v socat > /dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  prepare();
  const std::string d = dir.string();
  // The boot server's own "null" identity (valid from 2020, which the card's clock is past) and its
  // quit command, framed.
  ASSERT_EQ(0, std::system(("cd " + d +
                            " && " PYTHON3 " -c \"import struct,sys;sys.path.insert(0,sys.argv[1]);"
                            "import quarn_bootserver as q;q.null_identity('.');d=q.quit_command();"
                            "open('quit.bin','wb').write(struct.pack('>I',len(d))+d)\" " BOOT_SERVER_DIR)
                               .c_str()));
  // The quit command goes in once the handshake is done; the server's output holds what the card sent.
  server =
      spawn("cd " + d + " && (until grep -q 'CIPHER is' s_server.out 2>/dev/null; do sleep 0.1; done; cat quit.bin;" +
            " sleep 30) | exec openssl s_server -accept " + kLinuxAddress +
            ":40003 -cert null.crt -key null.key > s_server.out 2>&1");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(waitFor(cardLog, "Starting to listen for bootserver beacon", 30)) << readAll(cardLog);
  // Beacons stop as soon as the card reports the address it boots from; until then one goes out
  // about every half second.
  for (int i = 0; i < 30 && readAll(cardLog).find("Boot from network address") == std::string::npos; ++i) {
    beacon("boot!40003");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // "Quit OK" is the card's answer to the framed quit command, which openssl prints to its output
  // as received data.
  EXPECT_TRUE(waitFor(d + "/s_server.out", "Quit OK", 30)) << readAll(d + "/s_server.out") << readAll(cardLog);
  const std::string said = readAll(d + "/s_server.out");
  EXPECT_NE(std::string::npos, said.find("CIPHER is ECDHE-ECDSA-")) << said;
  EXPECT_NE(std::string::npos, said.find("BOOTING")) << said;
  // A quit without any image leaves the card nothing to start, and its flash holds no set either,
  // so the pass ends in the retry line.
  EXPECT_TRUE(waitFor(cardLog, "Unable to boot from any media! Retrying.", 30)) << readAll(cardLog);
}

// The server's certificate decides in the hardware and enforced modes: a stranger's CA is refused in
// both, the self-signed "null" one in the enforced mode, and a trusted server's tampered manifest
// in the enforced mode.
TEST_F(NetbootOverTap, TheModesRefuseStrangersNullCertificatesAndTamperedManifests) {
  struct row {
    const char* what;
    bool enforced;
    // Appended to the server's command line; when empty, the server presents its default "null"
    // certificate.
    std::string serverArgs;
    bool tamper;
    const char* line;  // in the card's log before its retry
  } rows[] = {
      {"a server of another CA in the hardware mode", false, " --cert stranger.crt --key stranger.key", false,
       "Certificate verification failed"},
      {"a server of another CA in the enforced mode", true, " --cert stranger.crt --key stranger.key", false,
       "Certificate verification failed"},
      {"the null certificate in the enforced mode", true, "", false, "Certificate verification failed"},
      {"a trusted server's tampered manifest in the enforced mode", true,
       " --cert " PKI_FIXTURES "/delegate.pem --key " PKI_FIXTURES "/delegate.key", true,
       "Manifest fails verification, do not allow remote booting!"},
  };
  int port = 40010;
  // A server certificate of a CA the card does not know, valid since 2020.
  const std::string stranger = PYTHON3
      " -c \"import datetime;from cryptography import x509;from cryptography.hazmat.primitives import "
      "hashes,serialization;from cryptography.hazmat.primitives.asymmetric import ec;from cryptography.x509.oid "
      "import NameOID as N;k=ec.generate_private_key(ec.SECP256R1());n=x509.Name([x509.NameAttribute(N.COMMON_NAME,"
      "'Stranger')]);t=datetime.datetime(2020,1,1);c=x509.CertificateBuilder().subject_name(n).issuer_name(n)."
      "public_key(k.public_key()).serial_number(7).not_valid_before(t).not_valid_after(t+datetime.timedelta(days="
      "9000)).sign(k,hashes.SHA256());open('stranger.crt','wb').write(c.public_bytes(serialization.Encoding.PEM));"
      "open('stranger.key','wb').write(k.private_bytes(serialization.Encoding.PEM,serialization.PrivateFormat.PKCS8,"
      "serialization.NoEncryption()))\"";
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // One fixture object serves all rows, so each row stops the processes of the previous one and
    // gets a fresh folder, board and set. The framework's own TearDown() cleans up after the last
    // row.
    TearDown();
    SetUp();
    // The lambda runs inside prepare() within the same iteration, so its reference to the row is
    // still valid.
    beforeStart = [&] {
      label(r.enforced);
      if (r.tamper) {
        ASSERT_EQ(0,
                  std::system((std::string(PYTHON3 " " SIGN_SET " ") + set.string() +
                               " --key " PKI_FIXTURES "/delegate.key --cert " PKI_FIXTURES "/delegate.pem > /dev/null")
                                  .c_str()));
        // Another version, the signature over the old text.
        std::ifstream in(set / "META" / "Morwen.mf", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        in.close();
        const size_t at = text.find("\"3.0\"");
        ASSERT_NE(at, std::string::npos) << text;
        // The match starts at the opening quote, so offset 3 is the digit after the dot: "3.0"
        // becomes "3.1". The length stays the same and only the signed content differs.
        text[at + 3] = '1';
        std::ofstream(set / "META" / "Morwen.mf", std::ios::binary) << text;
      }
    };
    prepare();
    ++port;
    // The script writes stranger.crt and stranger.key into the current folder, and the server is
    // given those relative names, so both commands change to the row's folder first.
    ASSERT_EQ(0, std::system(("cd " + dir.string() + " && " + stranger).c_str()));
    server = spawn("cd " + dir.string() + " && exec " PYTHON3 " " BOOT_SERVER " " + set.string() +
                   " --beacon-to 169.254.255.255 --bind " + kLinuxAddress + " --port " + std::to_string(port) +
                   r.serverArgs + " > " + serverLog + " 2>&1");
    ASSERT_GT(server, 0);
    // A refusal does not end the card's process, so the test waits for the retry line instead of
    // an exit and leaves the stopping to TearDown().
    EXPECT_TRUE(waitFor(cardLog, "Unable to boot from any media! Retrying.", 60)) << readAll(cardLog);
    const std::string out = readAll(cardLog);
    // Shows that the card did take the beacon and tried the server, so the missing handoff is due
    // to a refusal and not to silence on the network.
    EXPECT_NE(std::string::npos, out.find(std::string("Boot from network address ") + kLinuxAddress)) << out;
    EXPECT_NE(std::string::npos, out.find(r.line)) << out;
    EXPECT_EQ(std::string::npos, out.find("handoff to")) << out;
  }
}

// A boot server that misbehaves costs the card one network attempt: the same pass boots the good
// set in its flash.
TEST_F(NetbootOverTap, AMisbehavingServerIsFollowedByTheFlashBootOfTheGoodSet) {
  if (std::system("command -v socat > /dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  std::string d;  // each row's folder
  // openssl s_server sends its input once the handshake is done.
  const auto s_server = [&](const std::string& input, int port) {
    // Builds a command that creates the null identity, holds back the input until openssl reports
    // a cipher, and then sleeps. The sleep keeps openssl's input open, so the connection does not
    // close merely because the input ended.
    return "cd " + d +
           " && " PYTHON3 " -c \"import sys;sys.path.insert(0,sys.argv[1]);import quarn_bootserver as q;"
           "q.null_identity('.')\" " BOOT_SERVER_DIR " && (until grep -q 'CIPHER is' s_server.out 2>/dev/null; do "
           "sleep 0.1; done; " +
           input + "; sleep 60) | exec openssl s_server -accept " + kLinuxAddress + ":" + std::to_string(port) +
           " -cert null.crt -key null.key > s_server.out 2>&1";
  };
  const struct {
    const char* what;
    // The command is built only when the loop calls this, after d and the port have been set for
    // the row. For the first row, four bytes of octal 377 form the length 0xFFFFFFFF, which both
    // sides report as 4294967295.
    std::function<std::string(int port)> server;
    const char* cardLine;
    const char* serverLine;  // in what the server printed
  } rows[] = {
      {"the largest frame length there is", [&](int port) { return s_server("printf '\\377\\377\\377\\377'", port); },
       "frame of 4294967295 bytes refused", "frame of 4294967295 bytes refused"},
      {"a server silent after the handshake", [&](int port) { return s_server("true", port); }, "timed out",
       "timed out"},
      {"an image refused after its first bytes",
       [&](int port) {
         return "exec " PYTHON3 " " BOOT_SERVER " " + d + "/badset --beacon-to 169.254.255.255 --bind " +
                kLinuxAddress + " --port " + std::to_string(port) + " --no-beacon > " + serverLog + " 2>&1";
       },
       "failed to alloc LzmaDec", "card: app.bin -> ERROR 255"},
  };
  int port = 40020;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    d = dir.string();
    // qspi0.img is removed so that DEMO_BOARD finds no earlier image. The bad set holds 1<<20
    // random bytes, 1048576 in all; dd then overwrites just the first byte of app.bin, with
    // notrunc keeping the rest.
    beforeStart = [&] {
      std::filesystem::remove(board / "qspi0.img");
      ASSERT_EQ(0, std::system((std::string(DEMO_BOARD " ") + board.string() + " " QUARN_FSIMAGE).c_str()));
      // A set whose one image is far larger than the card's buffers, its LZMA header spoilt.
      ASSERT_EQ(0, std::system((std::string(PYTHON3 " -c \"import os,sys;open(sys.argv[1],'wb').write(os.urandom("
                                            "1<<20))\" ") +
                                d + "/big && " PYTHON3 " " IMAGE_SET " --out " + d +
                                "/badset --version 4.0 --component name=app.bin,type=bin,file=" + d +
                                "/big,address=0x00100000 > /dev/null && printf '\\377' | dd of=" + d +
                                "/badset/app.bin bs=1 count=1 conv=notrunc 2>/dev/null")
                                   .c_str()));
    };
    prepare();
    ++port;
    server = spawn(r.server(port));
    ASSERT_GT(server, 0);
    ASSERT_TRUE(waitFor(cardLog, "Starting to listen for bootserver beacon", 30)) << readAll(cardLog);
    int status = -1;
    // Does the work of cardEnds() while also sending beacons, which that method cannot do. The
    // beacons end once the card has logged the address it boots from.
    for (int i = 0; i < 600 && card > 0; ++i) {
      if (i % 10 == 0 && readAll(cardLog).find("Boot from network address") == std::string::npos)
        beacon("boot!" + std::to_string(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(card, &status, WNOHANG) == card) card = -1;
    }
    const std::string out = readAll(cardLog);
    // Each row's server writes only one of these two files; the other reads as empty or missing,
    // so joining them suits every row.
    const std::string said = readAll(serverLog) + readAll(d + "/s_server.out");
    ASSERT_EQ(-1, card) << "the card did not finish:\n" << out << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(std::string::npos, out.find(r.cardLine)) << out;
    // The address is the same as for a network boot, so the handoff line alone does not prove a
    // flash boot; the row's cardLine, checked above, shows that the network attempt failed.
    EXPECT_NE(std::string::npos, out.find("QUARN - handoff to 0x00100000")) << out;
    EXPECT_NE(std::string::npos, said.find(r.serverLine)) << said;
  }
}

// The cipher string limits the server to suites without encryption, and security level 0 is what
// lets OpenSSL enable them. The handshake must then fail on both sides, and with no set in flash
// the card must not hand off.
TEST_F(NetbootOverTap, AServerWithOnlyNullSuitesIsRefused) {
  prepare();
  server =
      spawn(std::string("exec " PYTHON3 " " BOOT_SERVER " ") + set.string() + " --beacon-to 169.254.255.255 --bind " +
            kLinuxAddress + " --port 40000 --ciphers 'NULL:@SECLEVEL=0' > " + serverLog + " 2>&1");
  ASSERT_GT(server, 0);
  std::string out;
  for (int i = 0; i < 300 && out.find("Unable to boot from any media! Retrying.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = readAll(cardLog);
  }
  // The spelling follows the card's own log text and has to match it letter for letter.
  EXPECT_NE(std::string::npos, out.find("Exception occured in kesh::remote_boot")) << out << readAll(serverLog);
  EXPECT_NE(std::string::npos, out.find("Unable to boot from any media! Retrying.")) << out;
  EXPECT_EQ(std::string::npos, out.find("handoff to")) << out;
  EXPECT_NE(std::string::npos, readAll(serverLog).find("session failed")) << readAll(serverLog);
}

}  // namespace
