// Throughput of the multipart upload against a local server that discards what it reads, beside
// the same server fed by one plain in-memory POST, and of the hand-built multipart writer; what the
// download cache costs against an endless answer (peak memory) and a planted index (load time).

#include "Core/CmdSystem.h"
#include "Core/Kernel.h"
#include "Net/CachingFileDownloader.h"
#include "Net/HTTPClient.h"
#include "Net/Network.h"

#include <httplib.h>
#ifdef DELETE
#undef DELETE
#endif

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Morvex;
using Net::HTTPClient;

namespace
{
// Loopback HTTP server on its own thread whose /submit/ handler reads the whole request body,
// multipart or plain, and answers with the byte count as text.
struct Server
{
    Server()
    {
        // Lifts the body size limit so the 200 MiB uploads are read rather than refused.
        server.set_payload_max_length(std::numeric_limits<size_t>::max());
        auto discard =
            [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
        {
            size_t total = 0;
            // Multipart bodies pass through a part-header callback that accepts every part, so
            // only part contents are counted; other bodies are counted whole.
            if (req.is_multipart_form_data())
                reader([](const httplib::MultipartFormData&) { return true; },
                       [&](const char*, size_t n)
                       {
                           total += n;
                           return true;
                       });
            else
                reader(
                    [&](const char*, size_t n)
                    {
                        total += n;
                        return true;
                    });
            res.set_content(std::to_string(total), "text/plain");
        };
        server.Post("/submit/", discard);
        // Binds a free loopback port first, so Url() knows the port before the listening thread
        // starts.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits until the server loop runs so the first request is not sent before it listens.
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stops the server loop before joining, otherwise the join would wait forever.
    ~Server()
    {
        server.stop();
        thread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/submit/"; }

    httplib::Server server;
    std::thread thread;
    int port = 0;
};

// One server for the whole run, created on first use and stopped when the program exits.
Server& GetServer()
{
    static Server s;
    return s;
}

// Fills a new mkstemp file with 'x' in 1 MiB writes and returns its path; std::min shortens the
// last write when bytes is not a whole number of MiB.
std::string MakeFile(size_t bytes)
{
    char path[] = "/tmp/netbench-XXXXXX";
    int fd = mkstemp(path);
    std::string chunk(1 << 20, 'x');
    for (size_t done = 0; done < bytes; done += chunk.size())
    {
        ssize_t n = write(fd, chunk.data(), std::min(chunk.size(), bytes - done));
        // A failed write ends the loop, leaving the file shorter than asked.
        if (n <= 0)
            break;
    }
    close(fd);
    return path;
}

void BM_UploadFileSync(benchmark::State& state)
{
    // The argument is in MiB: 64 << 20 = 67,108,864 bytes.
    size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    std::string file = MakeFile(bytes);
    std::string url = GetServer().Url();
    const Net::HTTPFormField fields[] = {{"Id", "42"}, {"Comments", ""}, {"ProductName", "Bench"}};
    for (auto _ : state)
    {
        // The file goes as the upload_file_minidump part beside the three form fields; a failed
        // upload reports an error for this benchmark.
        if (!HTTPClient::UploadFileSync(url.c_str(), "upload_file_minidump", file.c_str(), fields, 3))
            state.SkipWithError("upload failed");
    }
    // Counts file bytes only, not the form fields or multipart framing.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    unlink(file.c_str());
}
BENCHMARK(BM_UploadFileSync)->Arg(1)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as one in-memory POST: the floor set by the transport and the server.
void BM_PostInMemory(benchmark::State& state)
{
    size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    std::string body(bytes, 'x');
    std::string url = GetServer().Url();
    for (auto _ : state)
    {
        HTTPClient::RequestParams params;
        params.synchronous = true;
        params.body = body.data();
        // bodySize is 32-bit; the 64 MiB body fits.
        params.bodySize = static_cast<uint32>(body.size());
        HTTPClient::Request(url.c_str(), params, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PostInMemory)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultipartBuild(benchmark::State& state)
{
    std::string content(static_cast<size_t>(state.range(0)) << 20, 'y');
    Net::MultipartPart parts[2];
    parts[0].name = "f";
    parts[0].fileName = "a.bin";
    parts[0].content = content.data();
    parts[0].contentSize = static_cast<uint32>(content.size());
    parts[1].name = "test_field";
    parts[1].content = "test_field_value";
    // 16 is the length of "test_field_value".
    parts[1].contentSize = 16;
    StaticString<256> contentType;
    // Every iteration builds the whole form, so the cost grows with the 16 MiB file part;
    // contentType is reused across iterations.
    for (auto _ : state)
        benchmark::DoNotOptimize(Net::MultipartForm::Build(parts, 2, contentType));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_MultipartBuild)->Arg(16)->Unit(benchmark::kMillisecond);
// Answers every connection with 200 and a body that never ends, until it goes.
struct EndlessServer
{
    // The zeroed address leaves port 0, so the kernel picks a free loopback port, read back with
    // getsockname.
    EndlessServer()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener, 4);
        socklen_t len = sizeof(addr);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread = std::thread(
            [this]
            {
                // No Content-Length and no chunked encoding, so the body only ends when the
                // connection closes.
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
                const std::string chunk(65536, 'e');
                while (!stop)
                {
                    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        return;
                    // Sends 64 KiB chunks until the client closes, which makes send fail
                    // (MSG_NOSIGNAL stops SIGPIPE), or stop is set; then it takes the next
                    // connection.
                    bool open = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
                    while (open && !stop)
                        open = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
                    close(c);
                }
            });
    }
    // Setting stop and shutting the listener makes a blocked accept4 fail so the thread returns;
    // the join comes before close so the descriptor is not closed under the thread.
    ~EndlessServer()
    {
        stop = true;
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The process's peak resident memory in bytes since the last ResetPeakRss.
int64_t PeakRss()
{
    // VmHWM is given in kB, e.g. "VmHWM:  20480 kB" gives 20,971,520; returns 0 when the line is
    // missing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return 0;
}
void ResetPeakRss()
{
    // On Linux, writing 5 to clear_refs resets the peak resident size to the current one, so the
    // next VmHWM is measured from here.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Calls HTTPClient::Update every 200 µs on the calling thread until done returns true.
template <class Pred>
void Pump(Pred done)
{
    while (!done())
    {
        HTTPClient::Update();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// One fetch of an endless answer with the cache's usual 64 MiB limit: the peak memory it takes
// beyond what the process held before.
void BM_DownloadEndlessAnswer(benchmark::State& state)
{
    EndlessServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/file";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "netbench-cache";
    int64_t peak = 0;
    for (auto _ : state)
    {
        // Each iteration starts from an empty cache directory and a fresh Init, so nothing is
        // served from an earlier iteration.
        std::filesystem::remove_all(dir);
        CachingFileDownloader::Init(StrView(dir.c_str()));
        ResetPeakRss();
        // Right after the reset the peak equals the current resident size, so the difference is
        // what the fetch added.
        const int64_t before = PeakRss();
        CachingFileDownloader::FilePromise p = CachingFileDownloader::Fetch(StrView(url.c_str()));
        Pump([&] { return p.IsSettled(); });
        // Keeps the largest growth over the three iterations.
        peak = std::max(peak, PeakRss() - before);
        CachingFileDownloader::Shutdown();
    }
    std::filesystem::remove_all(dir);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1024 * 1024);
}
BENCHMARK(BM_DownloadEndlessAnswer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first fetch after start-up loads the index: here one planted with n entries whose URLs share
// one bucket of 32-bit FNV-1a (the low 13 bits), the fetched one served from disk.
void BM_LoadPlantedIndex(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "netbench-index";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto fnv = [](const std::string& text)
    {
        uint32 hash = 2166136261u;
        for (char c : text)
            hash = (hash ^ static_cast<uint8>(c)) * 16777619u;
        return hash;
    };
    // The FNV prime is odd, so it has an inverse mod 2^32; the prime is its own inverse mod 8, and
    // each Newton step x *= 2 - p·x doubles the correct low bits, 3, 6, 12, 24, 48, 96, past 32
    // after five steps.
    const uint32 prime = 16777619u, mask = 8191;
    uint32 inverse = prime;
    for (int i = 0; i < 5; ++i)
        inverse *= 2 - prime * inverse;
    // Low 13 bits of a product depend only on the factors' low 13 bits, so if the final multiply's
    // input ends in want, the hash ends in 0x1234.
    const uint32 want = (0x1234u * inverse) & mask;
    std::string index;
    auto be = [&](uint64 v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            index.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The index starts with the entry count as 4 bytes, big-endian.
    be(n, 4);
    std::string first;
    // Each i gives a new prefix; b1 is tried from 1 upward until the b2 it forces is a single
    // non-zero byte, since a zero would end the NUL-terminated URL; a prefix whose 255 tries all
    // fail is skipped.
    for (size_t i = 0, made = 0; made < n; ++i)
    {
        const std::string prefix = "http://127.0.0.1/c/" + std::to_string(i) + "-";
        const uint32 h = fnv(prefix);
        for (uint32 b1 = 1; b1 < 256; ++b1)
        {
            // This b2 makes ((h ^ b1) · prime ^ b2) end in want, so every planted URL's FNV-1a
            // hash ends in the same 13 bits.
            const uint32 b2 = (((h ^ b1) * prime) ^ want) & mask;
            if (b2 != 0 && b2 < 256)
            {
                const std::string url = prefix + char(b1) + char(b2);
                if (made++ == 0)
                    first = url;
                index += url;
                index.push_back('\0');
                // After the NUL come two 8-byte big-endian fields: 100, matching the file named
                // "100" planted below, and 2^63 − 1, the largest signed 64-bit value.
                be(100, 8);
                be(~0ull >> 1, 8);
                break;
            }
        }
    }
    std::ofstream(dir / "cache.index", std::ios::binary) << index;
    std::ofstream(dir / "100") << "from disk";
    for (auto _ : state)
    {
        CachingFileDownloader::Init(StrView(dir.c_str()));
        CachingFileDownloader::FilePromise p = CachingFileDownloader::Fetch(StrView(first.c_str()));
        // The first URL must settle at once from the planted entry; what is timed is Init plus the
        // index load on the first fetch.
        if (!p.IsSettled())
            state.SkipWithError("not served from the cache");
        CachingFileDownloader::Shutdown();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadPlantedIndex)->Arg(20000)->Arg(60000)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

// Kernel, command system and network are set up before any benchmark and shut down in reverse
// order afterwards.
int main(int argc, char** argv)
{
    Kernel::EnsureConstructed();
    CmdSystem::Init();
    Net::Init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Net::Shutdown();
    CmdSystem::Shutdown();
    return 0;
}
