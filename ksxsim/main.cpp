// ksxsim: simulated crate service for the bench program and its tests.
#include "scenario.h"
#include "sim.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Only a lock-free flag may be written from a signal handler.
volatile std::sig_atomic_t g_quit = 0;

// Only sets the flag; run() tests it between accept calls, after which main stops the server and
// exits with status 0.
extern "C" void onSignal(int)
{
    g_quit = 1;
}

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: ksxsim [--port N] [--scenario FILE] [--print-default-scenario]\n"
                 "  --port N      listen on 127.0.0.1:N (default 11111; 0 = any free port)\n"
                 "  --scenario F  crates, modules, signals and faults from JSON file F\n"
                 "                (default: the built-in scenario, scenarios/default.json)\n"
                 "  --print-default-scenario  write the built-in scenario to stdout and exit\n");
}

// Accepts only a whole decimal number 0..65535. An empty string, trailing text such as "80x" or a
// value such as 70000 returns false and leaves *port unchanged. strtol skips leading spaces and
// takes a sign, so " 80" and "+80" pass.
bool parsePort(const char *s, std::uint16_t *port)
{
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end != '\0' || v < 0 || v > 65535)
        return false;
    *port = std::uint16_t(v);
    return true;
}

} // namespace

// Arguments are handled in order, so --help or --print-default-scenario exits 0 before any later
// argument is checked. Exit status 2 means bad arguments or a bad scenario, 1 means the listen
// failed.
int main(int argc, char **argv)
{
    std::uint16_t port = 11111;
    const char *scenarioPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--print-default-scenario") {
            const QByteArray json = ksxsim::defaultScenarioJson();
            std::fwrite(json.constData(), 1, std::size_t(json.size()), stdout);
            return 0;
        } else if (a == "--port" && i + 1 < argc) {
            if (!parsePort(argv[++i], &port)) {
                std::fprintf(stderr, "ksxsim: --port: not a port number 0..65535: %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--scenario" && i + 1 < argc) {
            scenarioPath = argv[++i];
        } else {
            std::fprintf(stderr, "ksxsim: unknown or incomplete argument: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    ksxsim::Scenario scenario;
    QString error;
    if (scenarioPath) {
        if (!ksxsim::loadScenarioFile(QString::fromLocal8Bit(scenarioPath), &scenario, &error)) {
            std::fprintf(stderr, "ksxsim: bad scenario: %s\n", error.toLocal8Bit().constData());
            return 2;
        }
    } else if (!ksxsim::parseScenario(ksxsim::defaultScenarioJson(), &scenario, &error)) {
        std::fprintf(stderr, "ksxsim: built-in scenario: %s\n", error.toLocal8Bit().constData());
        return 2;
    }

    // The handlers are installed before listening, so a signal that arrives while the server runs
    // ends run() and lets stop() run.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    ksxsim::SimServer server(scenario);
    std::string listenError;
    if (!server.listen(port, &listenError)) {
        std::fprintf(stderr, "ksxsim: cannot listen on 127.0.0.1:%u: %s\n", unsigned(port),
                     listenError.c_str());
        return 1;
    }
    // server.port() is the port actually bound, which differs from the one asked for when 0
    // requested any free port. Flushing lets a process reading this output through a pipe see the
    // line at once.
    std::printf("listening on 127.0.0.1:%u\n", unsigned(server.port()));
    std::fflush(stdout);
    server.run(&g_quit);
    server.stop();
    return 0;
}
