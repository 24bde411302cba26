// Redfish GET over HTTPS to nimo-sim: the project's client on a kept-alive
// connection and on a new connection per request, beside curl reusing one
// connection and Python's http.client opening a new one per request. Rounds
// alternate between the four; medians and ratios are printed. Prints figures;
// no pass or fail. Run as root; outside a test host it re-runs itself inside one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "NetSocket.h"
#include "URL.h"
#include "redfish.h"

#include "nimosim.h"
#include "testhost.h"

namespace
{

using Clock = std::chrono::steady_clock;

// All four clients fetch this same page, so their times differ by client and connection, not by
// content.
const char kPath[] = "/redfish/v1/Systems/1";
const int kRounds = 5;
const int kPerRound = 40;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// for 200 samples that is index 100, the 101st smallest. An empty list gives 0, which the ratios
// below test for before dividing.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Output of a shell command.
std::string run(const std::string& command)
{
    // Only standard output is collected; error messages go to the terminal. If the command cannot
    // be started the result is an empty string, which the callers see as no samples.
    std::string out;
    if (FILE* p = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Numbers, one a line.
std::vector<double> numbers(const std::string& text, size_t skip = 0)
{
    // Blank lines give no number but still count towards skip, and a last line without a newline
    // is accepted. "1.5\n\n2" gives 1.5 and 2; with skip 1 it gives only 2.
    std::vector<double> out;
    size_t at = 0, line = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (line++ >= skip && end > at)
            out.push_back(std::atof(text.substr(at, end - at).c_str()));
        at = end + 1;
    }
    return out;
}

bool getOnNewConnection(const std::string& base, const std::string& token)
{
    // The client is local, so it is destroyed before the caller reads the clock. The sample thus
    // covers connecting, the exchange and the teardown, as the Python loop does with c.close()
    // inside its timed part.
    cvnsrv::HttpClient client;
    cvnsrv::URL url;
    url.Parse(base.c_str());
    if (client.Impl()->Connect(&url) != 0)
        return false;
    cvnsrv::HttpRequest request;
    request.method = "GET";
    request.path = kPath;
    request.headers.AddHeader("X-Auth-Token", token.c_str(), true);
    cvnsrv::HttpResponse response;
    // The steps are chained with &&, so a response is only awaited after the request was sent, and
    // the status is only looked at after a response arrived.
    return client.Impl()->SendRequest(&request) == 0 && client.Impl()->ReceiveResponse(&response) == 0 &&
           response.status == 200;
}

int inside()
{
    CNimoSim sim;
    CNimoSim::Options o;
    o.stateDir = "/tmp/bench-https-state";
    o.httpsPort = 0;
    std::string error;
    if (!sim.start(o, &error))
    {
        std::fprintf(stderr, "nimo-sim: %s\n", error.c_str());
        return 1;
    }
    const std::string ca = o.stateDir + "/ca.pem";
    // The port is asked from the simulator after it has started, since the options do not fix one.
    const std::string base = "https://127.0.0.1:" + std::to_string(sim.httpsPort());
    // Has to come before the first client connects; both the kept client and the ones made per
    // request rely on it.
    cvnsrv::SetTrustedCertificateFiles({ca});

    redfish::Client kept(base.c_str());
    // Logging in here keeps the session's creation out of the samples. The other three clients
    // reuse its token, so none of them spends time on a log-in of its own.
    if (kept.Login("admin", "nimo-admin-pass") != 0)
    {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    const std::string token = kept.GetAuthToken();

    // curl verifies the stand-in's certificate under the name "localhost".
    const std::string port = std::to_string(sim.httpsPort());
    // For each transfer -w prints the number of new connections and the total time in seconds,
    // such as "0 0.001234". The doubled backslash leaves \n for curl itself to turn into a line
    // break.
    const std::string curl = "curl -sS --cacert " + ca + " --resolve localhost:" + port +
                             ":127.0.0.1 -H 'X-Auth-Token: " + token +
                             "' -w '%{num_connects} %{time_total}\\n'";
    std::string curlUrls;
    // One more URL than kPerRound, 41 in all, because the first transfer is dropped later. Each
    // needs its own -o /dev/null, otherwise its body would mix with the -w lines that are parsed.
    for (int i = 0; i < kPerRound + 1; ++i)
        curlUrls += " -o /dev/null https://localhost:" + port + kPath;
    const std::string script = "/tmp/bench_https_httpclient.py";
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before Python reads it. The host name check is off because the script connects by address;
    // the certificate is still verified against the CA file. Interpreter start and context
    // creation lie outside the timed part.
    std::ofstream(script)
        << "import http.client, ssl, sys, time\n"
           "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
           "ctx.check_hostname = False\n"
           "for _ in range(int(sys.argv[4])):\n"
           "    t = time.perf_counter()\n"
           "    c = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[2]), context=ctx)\n"
           "    c.request('GET', sys.argv[3], headers={'X-Auth-Token': sys.argv[5]})\n"
           "    r = c.getresponse(); r.read(); c.close()\n"
           "    print((time.perf_counter() - t) * 1000)\n";
    // The order must match the script's sys.argv: 1 the CA file, 2 the port, 3 the path, 4 the
    // number of requests, 5 the token.
    const std::string python = "python3 " + script + " " + ca + " " + std::to_string(sim.httpsPort()) + " " +
                               kPath + " " + std::to_string(kPerRound) + " " + token;

    std::vector<double> keptMs, newMs, curlMs, pythonMs;
    int failures = 0, curlFailures = 0;
    // Taking turns within each round spreads a slow spell of the machine over all four clients
    // instead of charging it to one.
    for (int round = 0; round < kRounds; ++round)
    {
        for (int i = 0; i < kPerRound; ++i)
        {
            redfish::Response r;
            auto start = Clock::now();
            // A failed request still adds its time to the samples, so the median is only
            // meaningful when the failure count is zero.
            if (kept.Transaction("GET", kPath, nullptr, nullptr, 0, &r) != 0 || r.status != 200)
                ++failures;
            keptMs.push_back(msSince(start));
        }
        for (int i = 0; i < kPerRound; ++i)
        {
            auto start = Clock::now();
            if (!getOnNewConnection(base, token))
                ++failures;
            newMs.push_back(msSince(start));
        }
        // curl's first transfer opens the connection; the rest must reuse it ("0" new connects).
        const std::string curlOut = run(curl + curlUrls);
        // Starting at the first line break skips the transfer that opened the connection. In the
        // loop, at is the line break before the line to read: for "1 0.004\n0 0.001\n" it starts
        // at 7, the line is "0 0.001", and at 15 nothing follows, so the loop ends with one sample
        // of 1 ms.
        size_t at = curlOut.find('\n');
        while (at != std::string::npos && at + 1 < curlOut.size())
        {
            size_t end = curlOut.find('\n', at + 1);
            std::string line =
                curlOut.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            // Only a line that reports zero new connections becomes a sample, converted from
            // seconds to milliseconds. A transfer that had to reconnect would distort the
            // kept-alive figure, so it is counted apart.
            if (line.compare(0, 2, "0 ") == 0)
                curlMs.push_back(std::atof(line.c_str() + 2) * 1000);
            else
                ++curlFailures;
            at = end;
        }
        // The script prints milliseconds already. If it stops early there are fewer lines, which
        // shows in the sample count printed below.
        for (double ms : numbers(run(python)))
            pythonMs.push_back(ms);
    }
    (void)kept.Logout();
    // Comes after the log-out, which needs the simulator still running.
    sim.stop();

    // Each median is taken over the samples of all rounds together, up to 200 per client, not over
    // one median per round.
    const double keptP50 = median(keptMs), newP50 = median(newMs), curlP50 = median(curlMs),
                 pythonP50 = median(pythonMs);
    std::printf("Redfish GET %s over HTTPS to nimo-sim, median of %d alternating rounds of %d\n", kPath,
                kRounds, kPerRound);
    std::printf("  project client, kept-alive connection:   %8.3f ms  (%.0f req/s)\n", keptP50,
                keptP50 > 0 ? 1000 / keptP50 : 0);
    std::printf("  curl, kept-alive connection:             %8.3f ms  (%zu samples)\n", curlP50,
                curlMs.size());
    // 1.5 ms against 1.0 ms for curl prints 1.50, within the target. A ratio of 0.00 means there
    // was no curl sample to compare with. The Python ratio below works the same way.
    std::printf("  ratio kept-alive project / curl:         %8.2f  (target at most 2)\n",
                curlP50 > 0 ? keptP50 / curlP50 : 0);
    std::printf("  project client, new connection each:     %8.3f ms\n", newP50);
    std::printf("  Python http.client, new connection each: %8.3f ms  (%zu samples)\n", pythonP50,
                pythonMs.size());
    std::printf("  ratio new-connection project / Python:   %8.2f  (target at most 1)\n",
                pythonP50 > 0 ? newP50 / pythonP50 : 0);
    if (failures)
        std::printf("  %d project requests failed\n", failures);
    if (curlFailures)
        std::printf("  %d curl transfers failed or did not reuse the connection\n", curlFailures);
    // Only failed project requests affect the exit code. A missed target or a failed curl transfer
    // is printed and nothing more.
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    return CTestHost::runMainInHost(argc, argv, inside);
}
