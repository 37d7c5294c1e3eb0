// Transfer benchmark: the client's download and chunked upload against the
// project's test server on loopback, each side by side with curl doing the
// same transfer against the same server in the same run (for the upload, the
// same 30 MiB multipart chunk requests). Prints the throughput of both, the
// ratio client/curl, and the client's peak resident memory.
//
//   transfer_bench [--sizes MiB,MiB,...] [--reps N] [--tmp DIR]
//
// Default sizes: 1, 100 and 1024 MiB. Small sizes are repeated (--reps, or
// enough rounds for about 256 MiB) and the best round of each side counts.
// curl's own time_total is used for curl, so its process start is not
// counted against it. The sides take turns going first, and the disk is
// synced between rounds, so neither pays for the other's write-back. Run through scripts/bench-transfer.sh.
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/TransferUtil.h"
#include "support/TestServer.h"

#include <Poco/Event.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t CHUNK = 30 * MiB;
const std::string PROFILE = "bench";
const std::string PASSWORD = "bench-password";

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Linux gives ru_maxrss in KiB, and it is a high-water mark that never falls. RUSAGE_SELF leaves
// out child processes, so curl's memory is not in the figure.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes `size` bytes of a non-repeating pattern, streamed.
void makeFile(const std::string& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(MiB);
  // The shifts below turn a zero state into zero again, so the start value must not be zero. It is
  // fixed, so each run writes the same bytes for a given size, and the state carries over from
  // block to block, so blocks differ.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::int64_t done = 0; done < size;) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    const std::int64_t n = std::min<std::int64_t>(size - done, MiB);
    out.write(block.data(), n);
    done += n;
  }
  // A stream's error state sticks, so one test after the loop covers the open and the writes
  // before it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Runs curl with `args`; returns the sum of the time_total values it prints.
double runCurl(const std::vector<std::string>& args) {
  Poco::Pipe outPipe;
  Poco::ProcessHandle handle = Poco::Process::launch("curl", args, nullptr, &outPipe, nullptr);
  Poco::PipeInputStream out(outPipe);
  std::string text;
  // Read to the end of the output before waiting: curl would block on a full pipe while this
  // process waited for it to exit.
  Poco::StreamCopier::copyToString(out, text);
  const int rc = handle.wait();
  if (rc != 0) throw std::runtime_error("curl failed with exit code " + std::to_string(rc));
  double total = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("T=");
    if (at != std::string::npos) total += std::stod(line.substr(at + 2));
  }
  return total;
}

std::string cookieHeader(const Quovan::QuovanConnector& conn) {
  std::string header;
  for (const auto& c : conn.getCookies()) {
    if (!header.empty()) header += "; ";
    header += c.getName() + "=" + c.getValue();
  }
  return header;
}

struct Result {
  // The huge start values make std::min take the first measured round whatever its length.
  double client = 1e30, curl = 1e30;  // best seconds
};

void printRow(const std::string& what, std::int64_t size, const Result& r) {
  const double mb = static_cast<double>(size) / MiB;
  // The ratio divides curl's seconds by the client's, which equals client throughput over curl
  // throughput, so above 1 the client is faster. For 100 MiB in 0.5 s by the client and 0.4 s by
  // curl it prints 200, 250 and 0.80.
  std::printf("%-9s %8.0f MiB  client %9.1f MiB/s  curl %9.1f MiB/s  ratio %5.2f\n", what.c_str(), mb,
              mb / r.client, mb / r.curl, r.curl / r.client);
  std::fflush(stdout);
}

}  // namespace

// For each size the flow is: create the file on the server, download it with both sides, then
// upload the client's downloaded copy with both sides. A failure anywhere throws, which ends the
// run with exit code 1; bad arguments give 2.
int main(int argc, char** argv) {
  std::vector<std::int64_t> sizesMiB = {1, 100, 1024};
  int reps = 0;
  std::string tmpBase = Poco::Path::temp();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizesMiB.clear();
      std::istringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) sizesMiB.push_back(std::stoll(item));
    } else if (arg == "--reps" && i + 1 < argc) {
      // A value that is not a number becomes 0, which, like a negative one, means that the number
      // of rounds is derived from the size.
      reps = std::atoi(argv[++i]);
    } else if (arg == "--tmp" && i + 1 < argc) {
      tmpBase = argv[++i];
    } else {
      std::cerr << "usage: transfer_bench [--sizes MiB,...] [--reps N] [--tmp DIR]\n";
      return 2;
    }
  }

  try {
    PxTest::TestServer server;
    server.addProfile(PROFILE, PASSWORD);
    server.makeFolder("/" + PROFILE);

    Quovan::RecordList settings{std::make_shared<Quovan::Record>(Quovan::Record{
        {Quovan::URL_KEY, server.url()}, {Quovan::PROFILE_KEY, PROFILE}, {Quovan::PASSWORD_KEY, PASSWORD}})};
    Quovan::QuovanConnector conn(settings, false, "Wendrix");
    if (!conn.Authenticate()) throw std::runtime_error("sign-in failed: " + conn.getLastError());
    // curl sends the signed-in client's cookies, so its requests run in the same session without a
    // sign-in of their own.
    const std::string cookies = cookieHeader(conn);

    Poco::Path workPath(tmpBase);
    workPath.makeDirectory();
    // The process id keeps the folders of benchmarks running at the same time apart.
    workPath.pushDirectory("pxbench-" + std::to_string(Poco::Process::id()));
    const std::string work = workPath.toString();
    Poco::File(work).createDirectories();
    // Removes the work folder on every way out of the try block, including a throw, with whatever
    // an interrupted round left there. The destructor swallows errors because an exception leaving
    // it would end the process.
    struct Cleanup {
      std::string dir;
      ~Cleanup() {
        try {
          Poco::File(dir).remove(true);
        } catch (...) {
        }
      }
    } cleanup{work};

    std::printf("transfer benchmark against %s (loopback), chunk %lld MiB\n", server.url().c_str(),
                static_cast<long long>(CHUNK / MiB));
    for (const std::int64_t sizeMiB : sizesMiB) {
      const std::int64_t size = sizeMiB * MiB;
      // 1 MiB gives 256, cut to 20 rounds; 100 MiB gives 2; 1024 MiB gives 0, raised to 2, so that
      // each side goes first at least once.
      const int rounds = reps > 0 ? reps : static_cast<int>(std::clamp<std::int64_t>(256 / sizeMiB, 2, 20));
      const std::string name = "file-" + std::to_string(sizeMiB) + ".bin";
      const std::string serverPath = "/" + PROFILE + "/" + name;
      // Written straight into the server's folder, so no upload has to work before the download is
      // measured.
      makeFile(server.localPath(serverPath), size);
      ::sync();  // no write-back of the new file during the first timed round

      // Download.
      Result down;
      const std::string clientOut = work + "client-" + name;
      const std::string curlOut = work + "curl-" + name;
      const std::string url = server.url() + Quovan::QUOVAN_DOWNLOADFILE_COMMAND +
                              "?filepath=" + Quovan::QuovanConnector::encodeValue(serverPath) +
                              "&filename=" + Quovan::QuovanConnector::encodeValue(name) + "&redirect=1";
      // The two sides take turns going first, each after the disk settled.
      for (int r = 0; r < rounds; ++r) {
        const auto client = [&] {
          std::string error;
          const double t0 = now();
          if (!conn.downloadFile(serverPath, name, clientOut, error)) throw std::runtime_error("download: " + error);
          // The clock is read before the size check and the sync, so neither counts as transfer
          // time.
          down.client = std::min(down.client, now() - t0);
          if (static_cast<std::int64_t>(Poco::File(clientOut).getSize()) != size)
            throw std::runtime_error("download: wrong size");
          ::sync();
        };
        const auto viaCurl = [&] {
          // The body goes to a file with -o, which leaves stdout to the time line that runCurl
          // parses.
          down.curl = std::min(down.curl, runCurl({"-s", "-S", "-L", "-b", cookies, "-o", curlOut, "-w",
                                                   "T=%{time_total}\\n", url}));
          ::sync();
        };
        if (r % 2 == 0) {
          client();
          viaCurl();
        } else {
          viaCurl();
          client();
        }
      }
      printRow("download", size, down);
      Poco::File(curlOut).remove();

      // Upload: the client's chunked upload, and curl sending the same chunk
      // requests (bodies prepared before the clock starts).
      Result up;
      const std::string uploadSource = work + "up-" + name;
      // The new name matters: the size check after the rounds looks for "up-" plus the name on the
      // server.
      Poco::File(clientOut).renameTo(uploadSource);
      // These six entries are erased again after the loop, by count: a change here must change the
      // number there too.
      std::vector<std::string> curlArgs = {"-s", "-S", "-b", cookies, "-H", "Expect:"};
      std::vector<std::string> bodies;
      {
        std::ifstream src(uploadSource, std::ios::binary);
        const std::string date = Quovan::QuovanConnector::encodeValue("2024-05-06 07:08:09");
        // 100 MiB gives offsets 0, 30, 60 and 90 MiB with lengths 30, 30, 30 and 10; only the last
        // one reaches the size and is sent with complete=1.
        for (std::int64_t offset = 0; offset < size; offset += CHUNK) {
          const std::int64_t n = std::min(CHUNK, size - offset);
          const std::string boundary = Quovan::makeMultipartBoundary();
          const std::string body = work + "chunk-" + std::to_string(offset);
          std::ofstream out(body, std::ios::binary | std::ios::trunc);
          out << Quovan::multipartHead(boundary, "curl-" + name);
          // The source is read on from where the previous chunk ended, without a seek, so the
          // chunks must be built in order.
          Quovan::copyStream64(src, out, n);
          out << Quovan::multipartTail(boundary);
          // Closing flushes the body to its file, which curl opens by name later.
          out.close();
          bodies.push_back(body);
          // After --next curl starts a new request with its options reset, which is why every
          // request repeats the cookies, headers and output options.
          if (offset > 0) curlArgs.push_back("--next");
          // -T streams the body from its file and would make the request a PUT, so -X sets POST.
          // The empty "Expect:" stops curl from waiting for a 100-continue answer. The boundary in
          // the header must be the one written into this body file.
          for (const std::string& a :
               {std::string("-s"), std::string("-S"), std::string("-b"), cookies, std::string("-H"),
                std::string("Expect:"), std::string("-X"), std::string("POST"), std::string("-H"),
                "Content-Type: multipart/form-data; boundary=" + boundary, std::string("-T"), body,
                std::string("-o"), std::string("/dev/null"), std::string("-w"), std::string("T=%{time_total}\\n"),
                server.url() + Quovan::QUOVAN_UPLOADFILE_COMMAND + "explorer&path=%2F" + PROFILE +
                    "&expandzip=0&offset=" + std::to_string(offset) +
                    (offset + n == size ? "&complete=1" : "&complete=0") + "&date=" + date + "&overwrite=1"})
            curlArgs.push_back(a);
        }
      }
      curlArgs.erase(curlArgs.begin(), curlArgs.begin() + 6);  // the per-request options carry them
      ::sync();
      for (int r = 0; r < rounds; ++r) {
        const auto client = [&] {
          std::string error;
          // Nothing sets this event, so the upload is never cancelled.
          Poco::Event cancel;
          const double t0 = now();
          if (!conn.chunkedUploadFile("/" + PROFILE, uploadSource, error, cancel, "explorer", CHUNK, ""))
            throw std::runtime_error("upload: " + error);
          up.client = std::min(up.client, now() - t0);
          ::sync();
        };
        const auto viaCurl = [&] {
          // The prepared bodies are sent again in every round; overwrite=1 is there because the
          // file exists from the second round on.
          up.curl = std::min(up.curl, runCurl(curlArgs));
          ::sync();
        };
        if (r % 2 == 0) {
          client();
          viaCurl();
        } else {
          viaCurl();
          client();
        }
      }
      printRow("upload", size, up);
      // Checked once, after the last round and outside the timing; it must come before the
      // removals below.
      if (static_cast<std::int64_t>(Poco::File(server.localPath("/" + PROFILE + "/up-" + name)).getSize()) != size ||
          static_cast<std::int64_t>(Poco::File(server.localPath("/" + PROFILE + "/curl-" + name)).getSize()) != size)
        throw std::runtime_error("upload: the server holds a file of the wrong size");
      for (const auto& b : bodies) Poco::File(b).remove();
      Poco::File(uploadSource).remove();
      // The server's copies go before the next size starts, so disk use does not add up over the
      // sizes.
      Poco::File(server.localPath(serverPath)).remove();
      Poco::File(server.localPath("/" + PROFILE + "/up-" + name)).remove();
      Poco::File(server.localPath("/" + PROFILE + "/curl-" + name)).remove();
    }
    // One figure for the whole run: the peak covers all sizes and both directions.
    std::printf("client peak resident memory: %.1f MiB\n", static_cast<double>(peakRssKiB()) / 1024.0);
  } catch (const std::exception& e) {
    std::cerr << "transfer_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
