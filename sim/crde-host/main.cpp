// crde-host: the hypervisor stand-in for the remote-desktop plug-in.
//   crde-host --plugin PATH --config FILE.json
//       runs a server until standard input ends or says "quit"; callbacks and input
//       are printed as JSON lines, the plug-in's log goes to standard error.
//   crde-host --render-expected OUT.png --config FILE.json [--screen N] [--client-bpp B]
//       writes the picture a client of that depth should show for the screen.
//   crde-host --list-properties [--plugin PATH]
//       prints the property names the plug-in supports, one a line.
//   crde-host --probe-tables [--plugin PATH]
//       creates a server through each callback-table version and reports the entry
//       tables; tables with a wrong version or size must be refused with -11.
#include "host.h"
#include "pattern.h"

#include <csignal>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

int usage() {
    std::cerr << "usage: crde-host --plugin PATH --config FILE.json\n"
                 "       crde-host --render-expected OUT.png --config FILE.json [--screen N] [--client-bpp B]\n"
                 "       crde-host --list-properties [--plugin PATH]\n"
                 "       crde-host --probe-tables [--plugin PATH]\n";
    return 2;
}

bool load_config(const std::string& path, json* out) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "crde-host: cannot read " << path << "\n";
        return false;
    }
    *out = json::parse(in, nullptr, false);
    if (out->is_discarded() || !out->is_object()) {
        std::cerr << "crde-host: " << path << " is not a JSON object\n";
        return false;
    }
    return true;
}

// A loopback port that is free now, for servers that the probe starts.
uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

int probe_tables(const std::string& plugin) {
    const uint64_t kSizes[5] = {0, 112, 112, 120, 120};
    int failures = 0;
    for (uint64_t version = 1; version <= 4; version++) {
        Host host({{"bind", "127.0.0.1"}, {"ports", std::to_string(free_port())}});
        if (!host.Load(plugin)) return 1;
        int rc = host.Create(version, kSizes[version]);
        ordered_json line = {{"callbacks", {version, kSizes[version]}}, {"status", rc}};
        if (rc >= 0) {
            line["entries"] = {host.Entries().version(), host.Entries().size()};
            line["entry_count"] = host.Entries().count();
        } else {
            failures++;
        }
        host.Emit(line);
    }
    const uint64_t kWrong[][2] = {{2, 120}, {3, 112}, {1, 120}, {4, 112}, {0, 112}, {5, 120}};
    for (auto& w : kWrong) {
        Host host(json::object());
        if (!host.Load(plugin)) return 1;
        int rc = host.Create(w[0], w[1]);
        if (rc != -11) failures++;
        host.Emit({{"callbacks", {w[0], w[1]}}, {"status", rc}});
    }
    return failures ? 1 : 0;
}

int list_properties(const std::string& plugin) {
    void* library = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto names =
        library ? reinterpret_cast<const char* const* (*)()>(dlsym(library, "CRDESupportedProperties")) : nullptr;
    if (!names) {
        std::cerr << "crde-host: cannot load " << plugin << "\n";
        return 1;
    }
    for (const char* const* p = names(); *p; p++) std::cout << *p << "\n";
    dlclose(library);
    return 0;
}

int render_expected(const std::string& out, const json& config, uint32_t screen, uint32_t clientBpp) {
    json screens = config.value("screens", json::array());
    json s = screen < screens.size() ? screens[screen] : json::object();
    uint32_t width = s.value("width", 1024u), height = s.value("height", 768u), bpp = s.value("bpp", 32u);
    std::string pattern = config.value("pattern", "bars");
    std::vector<Rgb> pixels(size_t(width) * height);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            pixels[size_t(y) * width + x] =
                client_view(pattern_pixel(pattern, screen, x, y, width, height), bpp, clientBpp);
    if (!write_png(out, width, height, pixels)) {
        std::cerr << "crde-host: cannot write " << out << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opts;
    bool probe = false, list = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--probe-tables") {
            probe = true;
        } else if (a == "--list-properties") {
            list = true;
        } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            opts[a] = argv[++i];
        } else {
            return usage();
        }
    }
    signal(SIGPIPE, SIG_IGN);
    const char* envPlugin = getenv("CRDP_PLUGIN");
    std::string plugin = opts.count("--plugin") ? opts["--plugin"] : envPlugin ? envPlugin : CRDE_DEFAULT_PLUGIN;
    if (probe) return probe_tables(plugin);
    if (list) return list_properties(plugin);

    json config;
    if (!opts.count("--config") || !load_config(opts["--config"], &config)) return usage();
    if (opts.count("--render-expected"))
        return render_expected(opts["--render-expected"], config,
                               uint32_t(std::stoul(opts.count("--screen") ? opts["--screen"] : "0")),
                               uint32_t(std::stoul(opts.count("--client-bpp") ? opts["--client-bpp"] : "32")));
    if (!opts.count("--plugin")) return usage();

    Host host(config);
    if (!host.Load(plugin)) return 1;
    uint64_t version = config.value("callback_version", 4u);
    int rc = host.Create(version, version >= 3 ? 120 : 112);
    host.Emit({{"event", "created"}, {"status", rc}});
    if (rc < 0) return 1;
    host.EnableConnections(true);
    host.RunCommands();
    host.Destroy();
    host.Emit({{"event", "destroyed"}});
    return 0;
}
