// The s3cev40-sim program as a user runs it: bad options and files are one short line on stderr
// naming the file and exit status 2, found before anything runs; the audio file is whole
// however the run ends.
#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontends/wav.hpp"

// Spawns the simulator as a child process, waits for it to end, and checks its exit status, its
// stderr text and the files it leaves. The Sim fixture gives a test its own scratch directory;
// start() launches, finish() reaps the child and reads the captured stderr, and run() chains the
// two. The signal test calls them apart because it must act while the child is alive. Every child
// writes stderr to the same path in that directory, so finish one before starting the next.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status, or 128 + the signal
  std::string err;
};

class Sim : public ::testing::Test {
 protected:
  Sim() {
    // One folder a test and a process: test runs of other checkouts may share the machine.
    dir = fs::temp_directory_path() /
          ("cli-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Sim() override { fs::remove_all(dir); }

  // Starts the program with `args` (stdin closed, stdout discarded, stderr to a file: `err`,
  // one of its own for each of the runs that go at once).
  pid_t start(const std::vector<std::string>& args, const std::string& err = "stderr") {
    std::vector<std::string> all = {S3CEV40_SIM};
    all.insert(all.end(), base.begin(), base.end());
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / err).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, S3CEV40_SIM, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Outcome finish(pid_t pid, const std::string& err = "stderr") {
    int w = 0;
    waitpid(pid, &w, 0);
    Outcome o;
    o.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    std::ifstream in(dir / err);
    o.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return o;
  }
  Outcome run(const std::vector<std::string>& args) { return finish(start(args)); }
  // Runs that go at once, each with its own stderr; their outcomes in the same order.
  std::vector<Outcome> run_together(const std::vector<std::vector<std::string>>& runs) {
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < runs.size(); ++i)
      pids.push_back(start(runs[i], "stderr-" + std::to_string(i)));
    std::vector<Outcome> out;
    for (std::size_t i = 0; i < runs.size(); ++i)
      out.push_back(finish(pids[i], "stderr-" + std::to_string(i)));
    return out;
  }

  std::string file(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
  fs::path dir;
  std::vector<std::string> base = {"--fast", "--console", "none"};  // before every run's own
};

// A port of 127.0.0.1 held by this process while it lives.
struct BusyPort {
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  ~BusyPort() { close(fd); }
  int fd = -1;
  std::string port;
};

// Exactly one line, starting with the program's name.
void expect_one_line(const Outcome& o, const std::string& has) {
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.err.rfind("s3cev40-sim: ", 0), 0u) << o.err;
  // The first newline must also be the last character. With empty text both sides wrap to npos and
  // match, so it is the prefix check that rejects silence.
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  EXPECT_NE(o.err.find(has), std::string::npos) << o.err;
  EXPECT_LT(o.err.size(), 400u) << o.err.substr(0, 400);
}

TEST_F(Sim, BadFilesAreOneLineNamingTheFile) {
  const std::string d = dir.string();
  const std::string empty = file("empty.bin", "");
  // A valid script, so that in the --lcd and --audio cases the output path is the only thing
  // wrong.
  const std::string scn = file("ok.scn", "run 10ms\n");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--media", d}, "media image '" + d + "': is a directory"},
      {{"--rom", d}, "loader ROM '" + d + "': is a directory"},
      {{"--media", empty}, "media image '" + empty + "': the file is empty"},
      {{"--rom", empty}, "loader ROM '" + empty + "': the file is empty"},
      {{d}, "firmware image '" + d + "': is a directory"},
      {{"--script", d}, "--script '" + d + "': it is a directory"},
      {{"--script", d + "/none.scn"}, "--script '" + d + "/none.scn': no such file"},
      {{"--script", scn, "--lcd", d + "/no/such/dir/p.png"}, "--lcd '" + d + "/no/such/dir/p.png'"},
      {{"--script", scn, "--lcd", d}, "--lcd '" + d + "': it is a directory"},
      {{"--script", scn, "--audio", d + "/no/a.wav"}, "--audio '" + d + "/no/a.wav'"},
  };
  for (const auto& c : cases) {
    // The last argument is the offending path in each case.
    SCOPED_TRACE(c.args.back());
    expect_one_line(run(c.args), c.says);
  }
}

TEST_F(Sim, AStateFileThatIsNoneOrDamagedIsOneLine) {
  const std::string d = dir.string();
  const std::string text = file("notes.txt", "hola\n");
  const std::string cut = file("cut.state", std::string("S3EVSTAT\x01\0\0\0", 12));
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--load-state", d + "/none.state"}, "--load-state '" + d + "/none.state': no such file"},
      {{"--load-state", d}, "--load-state '" + d + "': it is a directory"},
      {{"--load-state", text}, "state file '" + text + "': not a saved state of this board"},
      {{"--load-state", cut}, "state file '" + cut + "': not a saved state of this board"},
      {{"--save-state", d + "/no/such/x.state"}, "--save-state '" + d + "/no/such/x.state'"},
      {{"--load-state", text, "--rtc", "2018-12-21 08:45:00"},
       "--rtc: a run from --load-state has the saved board's clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_one_line(run(c.args), c.says);
  }
}

// The built image with one field spoilt, as a corrupted or hand-edited file would have it.
TEST_F(Sim, SpoiltFirmwareImagesAreRefusedNamingTheFile) {
  std::ifstream in(S3CEV40_DEFAULT_FIRMWARE, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(good.size(), sizeof(Elf32_Ehdr));
  Elf32_Ehdr eh;
  std::memcpy(&eh, good.data(), sizeof eh);
  // Gives the file offset of the section's header, not of its contents: with 40-byte headers,
  // index 3 lies at e_shoff + 120. The result 0 can mean "not found" because the ELF header
  // occupies that offset.
  auto at_section = [&](unsigned type) {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Elf32_Shdr sh;
      const std::size_t off = eh.e_shoff + i * sizeof sh;
      std::memcpy(&sh, good.data() + off, sizeof sh);
      if (sh.sh_type == type) return off;
    }
    return std::size_t{0};
  };
  const std::size_t symtab = at_section(SHT_SYMTAB);
  ASSERT_NE(symtab, 0u);
  const struct {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    const char* says;
  } cases[] = {
      {"symbol entry size 0", symtab + offsetof(Elf32_Shdr, sh_entsize), 0, "entry size 0"},
      {"huge symbol table", symtab + offsetof(Elf32_Shdr, sh_size), 0x7FFFFFF0, "past the end"},
      {"file size over memory size", eh.e_phoff + offsetof(Elf32_Phdr, p_memsz), 4,
       "exceeds its memory size"},
      {"entry in nothing", offsetof(Elf32_Ehdr, e_entry), 0x0c000000, "in no loaded segment"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the faults from adding up.
    std::string bad = good;
    // All four target fields are 32 bits wide in ELF32, hence the fixed 4 bytes.
    std::memcpy(bad.data() + c.offset, &c.value, 4);
    const std::string path = file("bad.elf", bad);
    SCOPED_TRACE(c.what);
    const Outcome o = run({path, "--duration", "10ms"});
    expect_one_line(o, "firmware image '" + path + "': ");
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

// A time is a number and a unit that fits the clock, on the command line as in a script.
TEST_F(Sim, TimesThatAreNoTimeOrDoNotFitAreOneLine) {
  const std::string huge = "1" + std::string(309, '0');
  const std::string tiny = "0." + std::string(400, '0') + "1s";
  const struct {
    std::string duration, says;
  } cases[] = {
      {huge, "is not a time"},     {huge + "s", "is longer than 1000h"},
      {tiny, "is finer than 1ps"}, {"10", "'10' is not a time"},
      {"0s", "'0s' runs nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration.substr(0, 20));
    expect_one_line(run({"--duration", c.duration}), c.says);
  }
  const std::string scn = file("huge.scn", "run 10ms\nrun " + huge + "h\n");
  const Outcome o = run({"--script", scn});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("huge.scn:2: '"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("is longer than 1000h"), std::string::npos) << o.err;
}

// Every option is checked and every port bound before an output file is opened: a run that
// cannot start leaves the files it would write as they were.
TEST_F(Sim, ARunThatCannotStartLeavesExistingOutputsUntouched) {
  base = {"--fast"};
  const BusyPort busy;
  const std::string log = file("console.log", "kept\n"), trace = file("trace.jsonl", "kept\n");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--rtc", "2018-13-45 10:00:00"}, "--rtc: '2018-13-45 10:00:00'"},
      {{"--record", "/etc/passwd"}, "/etc/passwd: not a RIFF/WAVE file"},
      {{"--type", "\\xZZ"}, "--type \"\\xZZ\": "},
      {{"--console", "tcp:abc"}, "--console: 'tcp:abc' has no port"},
      {{"--console", "tcp:70000"}, "--console: 'tcp:70000' has no port"},
      {{"--console", "tcp:"}, "--console: 'tcp:' has no port"},
      {{"--console", "tcp:" + busy.port}, "console: cannot listen on 127.0.0.1:" + busy.port},
      {{"--console", "none", "--gdb", busy.port}, "gdb: cannot listen on 127.0.0.1:" + busy.port},
      {{"--console", "none", "--panel", busy.port},
       "panel: cannot listen on 127.0.0.1:" + busy.port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--console-log", log, "--trace", trace, "--duration", "10ms"});
    expect_one_line(run(args), c.says);
    for (const auto& path : {log, trace}) {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n") << path;
    }
  }
}

// A report folder goes into a folder that is there, as every other output.
TEST_F(Sim, AShopReportInAMissingFolderIsRefused) {
  const std::string report = (dir / "no/such/report").string();
  expect_one_line(run({"--shop-day", "1", "--duration", "1s", "--shop-report", report}),
                  "--shop-report '" + report + "': no folder");
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// --realtime paces a scenario as it paces a free run: 300 ms of virtual time take at least
// 300 ms of the wall clock (a fast run of it takes a few).
TEST_F(Sim, ARealtimeScenarioKeepsTheBoardsPace) {
  base = {"--console", "none", "--realtime"};
  const std::string scn = file("pace.scn", "run 300ms\n");
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome o = run({"--script", scn});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST_F(Sim, ABadLcdPathStopsTheRunBeforeAnyOutputIsWritten) {
  // This path is writable; only the picture's parent directory "x" is missing. A leftover a.wav
  // would mean audio was opened before the --lcd path was checked.
  const std::string wav = (dir / "a.wav").string();
  expect_one_line(run({"--duration", "100ms", "--audio", wav, "--lcd", (dir / "x/p.png").string()}),
                  "--lcd");
  EXPECT_FALSE(fs::exists(wav));
}

TEST_F(Sim, LongBadTokensAreCutInTheErrorLine) {
  const std::string huge(100000, 'x');  // a single argument holds at most 128 KiB
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--duration", huge}, {"--record", huge}, {"--" + huge}, {"--rtc", huge}, {huge}}) {
    const Outcome o = run(args);
    expect_one_line(o, "xxxx... (");
  }
  // In a script: the line is named, the token cut.
  const std::string scn = file("long.scn", "run " + huge + "\n");
  const Outcome o = run({"--script", scn});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("long.scn:1: '"), std::string::npos) << o.err.substr(0, 400);
  EXPECT_LT(o.err.size(), 400u);
}

TEST_F(Sim, AudioAndPanelAreWrittenWholeAtTheEndOfARun) {
  const std::string wav = (dir / "a.wav").string(), png = (dir / "p.png").string();
  const Outcome o = run({"--duration", "200ms", "--audio", wav, "--lcd", png});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sim::read_wav(wav).interleaved.size(), 2u * 6250);  // 200 ms at 31250 frames/s
  EXPECT_TRUE(fs::exists(png));
}

TEST_F(Sim, AudioIsWholeWhenAnExpectationFails) {
  const std::string wav = (dir / "a.wav").string();
  const std::string scn = file("fails.scn", "run 100ms\nexpect-led left on\n");
  const Outcome o = run({"--script", scn, "--audio", wav});
  // Status 1 marks a failed expectation, apart from the 2 used for bad input. The check comes
  // after the 100 ms run, so 3125 stereo frames are due.
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(sim::read_wav(wav).interleaved.size(), 2u * 3125);
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Sim, OutputsAreWholeWhenTheRunIsStoppedBySignal) {
  // What the console says in a run of its own, of which a stopped run has a beginning.
  const std::string ref_log = (dir / "ref.log").string();
  ASSERT_EQ(run({"--duration", "3s", "--console-log", ref_log}).status, 0);
  const std::string ref = contents(ref_log);
  ASSERT_FALSE(ref.empty());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string name = dir / std::to_string(sig);
    const std::string wav = name + ".wav", log = name + ".log", trace = name + ".jsonl";
    const pid_t pid =
        start({"--duration", "1h", "--audio", wav, "--console-log", log, "--trace", trace});
    // Stop it once some audio reached the file (the header alone is 44 bytes).
    for (int i = 0; i < 600 && (!fs::exists(wav) || fs::file_size(wav) < 44 + (1 << 17)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, sig);
    const Outcome o = finish(pid);
    EXPECT_EQ(o.status, 128 + sig) << o.err;
    const auto samples = sim::read_wav(wav).interleaved.size();
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(fs::file_size(wav), 44 + 2 * samples) << "the header gives every byte written";
    const std::string said = contents(log);
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(said, ref.substr(0, said.size()));
    const std::string lines = contents(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), '\n');
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

// A file that cannot take what is written is an error, not a run that seems to have gone well.
TEST_F(Sim, AFailedWriteIsAnError) {
  const std::string scn = file("save.scn", "run 100ms\nsave-lcd /dev/full\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--trace", "/dev/full"},
                                                                {"--console-log", "/dev/full"},
                                                                {"--lcd", "/dev/full"},
                                                                {"--audio", "/dev/full"},
                                                                {"--script", scn}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> all = {"--duration", "2s"};
    if (args[0] == "--script") all.clear();
    all.insert(all.end(), args.begin(), args.end());
    const Outcome o = run(all);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("/dev/full"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(std::strerror(ENOSPC)), std::string::npos) << o.err;
  }
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A run in two halves in `dir`, TAG"first" and TAG"second" (loaded from the state the first
// saved), against the run in one go, "whole": the outputs with the extensions `joined` (the
// halves joined), the panel at the end and the audio (the halves joined) are the same.
void expect_halves_make_the_whole(const fs::path& dir, std::initializer_list<const char*> joined,
                                  const std::string& tag = "") {
  const auto out = [&](const std::string& name, const char* ext) {
    return slurp(dir / (name + ext));
  };
  for (const char* ext : joined)
    EXPECT_TRUE(out(tag + "first", ext) + out(tag + "second", ext) == out("whole", ext))
        << tag << ext << " differs";
  EXPECT_TRUE(out(tag + "second", ".png") == out("whole", ".png")) << tag;
  std::vector<std::int16_t> audio = sim::read_wav(dir / (tag + "first.wav")).interleaved;
  const auto second = sim::read_wav(dir / (tag + "second.wav")).interleaved;
  audio.insert(audio.end(), second.begin(), second.end());
  EXPECT_TRUE(audio == sim::read_wav(dir / "whole.wav").interleaved) << tag;
}

// A state the program saved, cut short, with one bit flipped, or loaded against other files.
TEST_F(Sim, ASavedStateSpoiltOrForOtherFilesIsOneLine) {
  const std::string good = (dir / "good.state").string();
  ASSERT_EQ(run({"--duration", "300ms", "--save-state", good}).status, 0);
  const std::string bytes = slurp(good);
  ASSERT_GT(bytes.size(), 1000u);
  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x10;
  std::string rom = slurp(S3CEV40_DEFAULT_ROM);
  ASSERT_FALSE(rom.empty());
  rom[rom.size() - 1] ^= 1;
  const std::string other_rom = file("other.rom", rom);
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"truncated",
       {"--load-state", file("cut.state", bytes.substr(0, bytes.size() / 2))},
       "damaged"},
      {"bit flipped", {"--load-state", file("flip.state", flipped)}, "damaged"},
      {"other loader", {"--rom", other_rom, "--load-state", good}, "another loader ROM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--duration", "10ms"});
    expect_one_line(run(args), c.says);
  }
}

// A session recorded as a scenario and replayed from power-on gives the same console, audio and
// panel, byte for byte: inputs typed with --type (bytes and keys), and those of a script (keys,
// push buttons, a reset, typed bytes).
// The command a recorded script's head gives for its replay, its own name made a path.
std::vector<std::string> replay_command(const std::string& script, const fs::path& rec) {
  const std::string head = "\n#   s3cev40-sim ";
  const std::size_t from = script.find(head);
  if (from == std::string::npos) return {};
  std::istringstream line(
      script.substr(from + head.size(), script.find('\n', from + 1) - from - head.size()));
  std::vector<std::string> args;
  for (std::string word; line >> std::quoted(word);)
    args.push_back(word == rec.filename().string() ? rec.string() : word);
  return args;
}

TEST_F(Sim, ARecordedSessionReplaysBitIdentically) {
  const std::string worked =
      file("worked.scn",
           "run 1s\npress 3\nhold left\nrun 300ms\nrelease left\ntype \"x\"\nreset\nrun 2s\n"
           "hold right\nrun 50ms\nrelease right\npress 7 for 40ms\nrun 1s\n");
  const std::string rtc = "2018-12-21 08:45:00";
  const std::string state = (dir / "at 1s.state").string();  // a name to quote
  ASSERT_EQ(run({"--rtc", rtc, "--duration", "1s", "--save-state", state}).status, 0);
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> recorded;  // lines the script must hold
  } cases[] = {
      {"typed",
       {"--rtc", rtc, "--duration", "6s", "--type", rtc + "\\r", "--type", "\\x1d1\\x1d5"},
       {"send \"\\r\"", "hold 1", "release 5", "expect-console \""}},
      {"scripted",
       {"--rtc", rtc, "--script", worked},
       {"hold left", "release right", "reset", "hold 7", "send \"x\"", "expect-console \""}},
      // Replayed from the state it started from, not from power-on.
      {"loaded",
       {"--load-state", state, "--duration", "9s", "--type",
        "21\\n12\\n18\\n10\\n4\\n49\\n\\x1dE\\x1dA\\x1d3"},
       {"send \"4\"", "hold E", "release 3", "expect-console \""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path rec = dir / (std::string(c.what) + ".scn");
    const auto outputs = [&](const std::string& tag) {
      return std::vector<std::string>{"--console-log", (dir / (tag + ".log")).string(),
                                      "--audio",       (dir / (tag + ".wav")).string(),
                                      "--lcd",         (dir / (tag + ".png")).string()};
    };
    std::vector<std::string> first = c.args;
    first.insert(first.end(), {"--record-session", rec.string()});
    const auto a = outputs("a");
    first.insert(first.end(), a.begin(), a.end());
    Outcome o = run(first);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string script = slurp(rec);
    for (const std::string& line : c.recorded)
      EXPECT_NE(script.find(line), std::string::npos) << line << "\n" << script;

    std::vector<std::string> again = replay_command(script, rec);
    ASSERT_FALSE(again.empty()) << script;
    const auto b = outputs("b");
    again.insert(again.end(), b.begin(), b.end());
    o = run(again);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_GT(slurp(dir / "a.log").size(), 20u);
    for (const char* ext : {".log", ".wav", ".png"})
      EXPECT_TRUE(slurp(dir / (std::string("a") + ext)) == slurp(dir / (std::string("b") + ext)))
          << ext << " differs";
  }
}

// A run stopped halfway, saved, and loaded by another process goes on as the run that was not
// stopped: the console, the audio (the halves joined), the trace and the panel are the same.
TEST_F(Sim, ARunResumedFromItsSavedStateEqualsTheRunInOneGo) {
  const auto outputs = [&](const std::string& tag) {
    return std::vector<std::string>{"--console-log", (dir / (tag + ".log")).string(),
                                    "--audio",       (dir / (tag + ".wav")).string(),
                                    "--lcd",         (dir / (tag + ".png")).string(),
                                    "--trace",       (dir / (tag + ".jsonl")).string()};
  };
  const std::string state = (dir / "half.state").string();
  const std::vector<std::string> session = {"--rtc", "2018-12-21 10:00:00", "--type",
                                            "21\\n12\\n18\\n10\\n4\\n49\\n\\x1dE\\x1dA\\x1d3"};
  const struct {
    std::string tag;
    std::vector<std::string> args;
  } runs[] = {
      {"whole", {"--duration", "40s"}},
      {"first", {"--duration", "20s", "--save-state", state}},
      {"second", {"--load-state", state, "--duration", "20s"}},  // the typing left is saved
  };
  for (const auto& r : runs) {
    std::vector<std::string> args = r.tag == "second" ? std::vector<std::string>{} : session;
    args.insert(args.end(), r.args.begin(), r.args.end());
    const auto out = outputs(r.tag);
    args.insert(args.end(), out.begin(), out.end());
    const Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << r.tag << ": " << o.err;
  }
  const std::string whole_log = slurp(dir / "whole.log");
  EXPECT_NE(whole_log.find("Pase a caja 3"), std::string::npos) << whole_log;
  EXPECT_NE(slurp(dir / "second.log").find("Pase a caja 3"), std::string::npos)
      << "the checkout was opened after the half: the second run must show it";
  expect_halves_make_the_whole(dir, {".log", ".jsonl"});
}

// A short shop worked by a script: the dialog, a register opened, customers waiting, the
// register freed and called again; the last step counts the calls over the whole output.
constexpr const char* kShopScript =
    "wait \"  - Dia: \" within 10s\ntype \"21\\n\"\nwait \"  - Mes: \"\ntype \"12\\n\"\n"
    "wait \"o (2 digitos): \"\ntype \"18\\n\"\nwait \"  - Hora: \"\ntype \"10\\n\"\n"
    "wait \"  - Minuto: \"\ntype \"4\\n\"\nwait \"  - Segundo: \"\ntype \"49\\n\"\n"
    "at 5s press A\npress 3\nwait \"Abre la caja n\\xFAmero 3\" within 1m\npress E\n"
    "wait \"Pase a caja\"\nrun 1s\npress 3\nwait \"Pase a caja\"\nrun 2s\n"
    "expect-count \"Pase a caja\" 2\n";

// A script stopped part way through a step, saved, and resumed by another process with the same
// script goes on where it was: console, audio (the halves joined), trace and panel are those of
// the script run in one go. The stops fall in the gap after a press (line 13), in a run (line
// 18), and in the second wait for a text (line 20, which must look past the first match).
TEST_F(Sim, AScriptResumedFromAStatePartWayEqualsTheScriptInOneGo) {
  const std::string script = file("shop.scn", kShopScript);
  const auto outputs = [&](const std::string& tag) {
    return std::vector<std::string>{"--console-log", (dir / (tag + ".log")).string(),
                                    "--audio",       (dir / (tag + ".wav")).string(),
                                    "--lcd",         (dir / (tag + ".png")).string(),
                                    "--trace",       (dir / (tag + ".jsonl")).string()};
  };
  const auto with_outputs = [&](std::vector<std::string> args, const std::string& tag) {
    const auto out = outputs(tag);
    args.insert(args.end(), out.begin(), out.end());
    return args;
  };
  // The runs in one go and up to each stop go at once, then the runs that go on from them.
  const std::vector<std::string> stops = {"5300ms", "30500ms", "32s"};
  std::vector<std::vector<std::string>> firsts = {with_outputs({"--script", script}, "whole")},
                                        seconds;
  for (const std::string& stop : stops) {
    const std::string state = (dir / (stop + ".state")).string();
    firsts.push_back(with_outputs({"--script", script, "--stop-at", stop, "--save-state", state},
                                  stop + "first"));
    seconds.push_back(with_outputs({"--load-state", state, "--script", script}, stop + "second"));
  }
  for (const auto& runs : {firsts, seconds})
    for (const Outcome& o : run_together(runs)) EXPECT_EQ(o.status, 0) << o.err;
  const std::string whole_log = slurp(dir / "whole.log");
  ASSERT_NE(whole_log.find("Pase a caja 3"), std::string::npos) << whole_log;
  for (const std::string& stop : stops) {
    EXPECT_FALSE(slurp(dir / (stop + "second.log")).empty()) << stop;
    expect_halves_make_the_whole(dir, {".log", ".jsonl"}, stop);
  }
}

// A state saved part way through a script goes on only with that script: without one, or with
// another, the load is refused with one line naming the script and where it stopped.
TEST_F(Sim, AStateSavedPartWayThroughAScriptGoesOnOnlyWithThatScript) {
  const std::string script = file("shop.scn", kShopScript);
  std::string changed = kShopScript;
  changed.replace(changed.find("run 2s"), 6, "run 3s");
  const std::string other = file("other.scn", changed);
  const std::string state = (dir / "part.state").string();
  ASSERT_EQ(run({"--script", script, "--stop-at", "8s", "--save-state", state}).status, 0);
  const std::string where = "saved part way through the script '" + script + "' (line 15)";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"no script", {"--duration", "1s"}, where + ": go on with --script " + script},
      {"another script", {"--script", other}, where + ", and '" + other + "' is another script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--load-state", state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_one_line(run(args), c.says);
  }
}

// --duration bounds every run from where it starts, a script's too (also from a loaded state),
// and ends it as --stop-at does: status 0 when the expectations so far held, and a line that
// says where the script was cut short. Where each run ended is the last time of its recorded
// session.
TEST_F(Sim, TheDurationEndsEveryRunFromWhereItStarts) {
  const std::string script = file("twenty.scn", "run 10s\nrun 10s\n");
  const std::string state = (dir / "at2s.state").string();
  ASSERT_EQ(run({"--duration", "2s", "--save-state", state}).status, 0);
  const std::string cut = "ended the script '" + script + "' at line ";
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* ends_at;
    std::string says;  // on stderr ("": nothing about a script)
  } cases[] = {
      {"free run", {"--duration", "3s"}, "at 3s", ""},
      {"script", {"--script", script, "--duration", "3s"}, "at 3s", "--duration " + cut + "1,"},
      {"script, loaded",
       {"--load-state", state, "--script", script, "--duration", "3s"},
       "at 5s",
       "--duration " + cut + "1, at 5s"},
      {"free run, loaded", {"--load-state", state, "--duration", "3s"}, "at 5s", ""},
      {"script shorter than it", {"--script", script, "--duration", "1h"}, "at 20s", ""},
      {"script, --stop-at first",
       {"--script", script, "--duration", "1h", "--stop-at", "13s"},
       "at 13s",
       "--stop-at " + cut + "2, at 13s"},
  };
  std::vector<std::vector<std::string>> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs.push_back(cases[i].args);
    runs.back().insert(runs.back().end(),
                       {"--record-session", (dir / (std::to_string(i) + ".scn")).string()});
  }
  const std::vector<Outcome> outcomes = run_together(runs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
    const std::string rec = slurp(dir / (std::to_string(i) + ".scn"));
    const std::size_t last = rec.rfind("\nat ");
    ASSERT_NE(last, std::string::npos) << rec;
    EXPECT_EQ(rec.substr(last + 1, rec.find('\n', last + 1) - last - 1), c.ends_at);
    if (c.says.empty())
      EXPECT_EQ(outcomes[i].err.find("ended the script"), std::string::npos) << outcomes[i].err;
    else
      EXPECT_NE(outcomes[i].err.find(c.says), std::string::npos) << outcomes[i].err;
  }
}

// A short day at the shop through the closing-time warning, saved part way and resumed by
// another process in the same report folder, against the day run in one go.
class ShopDayResumed : public Sim {
 protected:
  const std::vector<std::string> day = {
      "--shop-day", "7", "--duration", "3m", "--shop-start", "2018-12-21 20:39:00"};
  std::vector<std::string> args(const std::string& report, const std::string& tag,
                                std::vector<std::string> more = {}) const {
    std::vector<std::string> a = day;
    a.insert(a.end(), {"--shop-report", (dir / report).string(), "--audio",
                       (dir / (tag + ".wav")).string(), "--lcd", (dir / (tag + ".png")).string(),
                       "--trace", (dir / (tag + ".jsonl")).string()});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The day resumed into the folder TAG"part" (its outputs tagged TAG) is the day run in one go
  // into "whole": its report files, the trace and audio (the halves joined) and the panel.
  void expect_the_day_in_one_go(const std::string& tag) {
    for (const char* f : {"timeline.txt", "console.txt", "series.dat", "services.dat"})
      EXPECT_TRUE(slurp(dir / (tag + "part") / f) == slurp(dir / "whole" / f))
          << tag << f << " differs";
    // The wall time is the one figure of the report that is not the board's.
    const auto report = [&](const std::string& folder) {
      std::string r = slurp(dir / folder / "report.md");
      const std::size_t wall = r.find(" s of wall time (");
      const std::size_t from = r.rfind(" in ", wall), to = r.find(')', wall);
      EXPECT_TRUE(wall != std::string::npos && from != std::string::npos) << r;
      if (wall != std::string::npos && from != std::string::npos) r.erase(from, to - from + 1);
      return r;
    };
    EXPECT_EQ(report(tag + "part"), report("whole"));
    expect_halves_make_the_whole(dir, {".jsonl"}, tag);
  }
};

// Stopped at a time when the staffing plan has a register to open still to come, and by SIGTERM
// once customers came, wherever the day was then (the day's report and state are written, then
// the program dies of the signal). The day in one go and both first parts go at once, then both
// days that go on.
TEST_F(ShopDayResumed, StoppedAtATimeOrBySignalTheDayGoesOnAsInOneGo) {
  const pid_t whole = start(args("whole", "whole"), "whole.err");
  const pid_t at = start(
      args("at-part", "at-first", {"--stop-at", "130s", "--save-state", (dir / "at").string()}),
      "at.err");
  const pid_t signalled =
      start(args("signal-part", "signal-first", {"--save-state", (dir / "signal").string()}),
            "signal.err");
  for (int i = 0; i < 3000 && slurp(dir / "signal-part" / "timeline.txt").find("joins the line") ==
                                  std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(signalled, SIGTERM);
  const Outcome o = finish(whole, "whole.err");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(slurp(dir / "whole" / "timeline.txt").find("walks to register"), std::string::npos);
  for (const auto& [pid, tag] : {std::pair{at, "at"}, {signalled, "signal"}}) {
    const Outcome first = finish(pid, std::string(tag) + ".err");
    ASSERT_NE(first.err.find("(stopped part way"), std::string::npos) << tag << ": " << first.err;
    EXPECT_EQ(first.status, pid == signalled ? 128 + SIGTERM : 0) << tag << ": " << first.err;
  }
  const std::vector<Outcome> seconds = run_together(
      {args("at-part", "at-second", {"--load-state", (dir / "at").string()}),
       args("signal-part", "signal-second", {"--load-state", (dir / "signal").string()})});
  for (const Outcome& second : seconds) EXPECT_EQ(second.status, 0) << second.err;
  for (const char* tag : {"at-", "signal-"}) expect_the_day_in_one_go(tag);
}

// A state saved part way through a day goes on only as that day, in its report folder; a state
// with no day under way starts none.
TEST_F(ShopDayResumed, AnotherDayOrFolderIsRefused) {
  const std::string state = (dir / "day.state").string();
  ASSERT_EQ(run(args("part", "first", {"--stop-at", "70s", "--save-state", state})).status, 0);
  const std::string free_state = (dir / "free.state").string();
  ASSERT_EQ(run({"--duration", "10ms", "--save-state", free_state}).status, 0);
  fs::create_directories(dir / "empty");
  const std::string go_on =
      "go on with --shop-day 7 --duration 180s --shop-start \"2018-12-21 20:39:00\"";
  const auto with = [&](std::vector<std::string> a, const std::string& option,
                        const std::string& value) {
    *std::next(std::find(a.begin(), a.end(), option)) = value;
    return a;
  };
  const std::vector<std::string> load = {"--load-state", state};
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"another seed", with(args("part", "x", load), "--shop-day", "8"),
       "saved part way through another shop day: " + go_on},
      {"another duration", with(args("part", "x", load), "--duration", "4m"),
       "saved part way through another shop day: " + go_on},
      {"no shop day",
       {"--load-state", state, "--duration", "1s"},
       "saved part way through a shop day: " + go_on},
      {"another folder", args("empty", "x", load), "is not as the saved day left it"},
      {"no day under way", args("part", "x", {"--load-state", free_state}),
       "no shop day was under way in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_one_line(run(c.args), c.says);
  }
}

// A signal ends a recording run at its next turn: the script is finished (its last time and
// checkpoint) before the program dies of the signal.
TEST_F(Sim, ASignalEndsARecordedSessionWhole) {
  const fs::path rec = dir / "s.scn";
  const pid_t pid = start({"--duration", "1h", "--type", "x", "--record-session", rec.string()});
  for (int i = 0; i < 600 && slurp(rec).find("send \"x\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGTERM);
  const Outcome o = finish(pid);
  EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
  const std::string script = slurp(rec);
  const std::size_t last_at = script.rfind("\nat ");
  ASSERT_NE(last_at, std::string::npos) << script;
  EXPECT_GT(last_at, script.find("send \"x\"")) << script;
  EXPECT_NE(script.find("expect-console", last_at), std::string::npos) << script;
}

}  // namespace
