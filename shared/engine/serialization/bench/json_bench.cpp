// Parse and dump speed of the JSON library against RapidJSON and nlohmann-json, on a
// generated 10 MB place-like document and on one object with 200,000 keys. The three run
// interleaved in one process; the machines are noisy, so the closing figures call ours and
// RapidJSON in turn, pair by pair, and give the median of the per-pair ratios
// (json_bench --pairs N prints only those).
#include "tessaline/serialization/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace json = tessaline::json;

namespace {

// Two JSON texts are generated from a fixed seed, and three libraries are timed parsing and
// dumping them. The first round registers one benchmark per operation, input and library, and a
// reporter keeps the medians by name so that main can print ratios from them. The second round
// calls two of the libraries in turn and compares them pair by pair; with --pairs only this round
// runs. The texts are built once, on first use, and shared by both rounds. Benchmark names have
// the form operation/input/library, and the same pieces must be used when the medians are looked
// up.
struct Gen {
    std::mt19937_64 rng{20240611};
    std::string s;

    // The top 53 bits of the random number, scaled by 2^-53, give a fraction from 0 up to but not
    // including 1. For -10 to 10, a shifted value of 2^52 is one half and gives 0. The standard
    // fixes the engine's sequence but not that of its distributions, so doing this by hand keeps
    // the text the same across standard libraries.
    double uniform(double lo, double hi) {
        return lo + (hi - lo) * static_cast<double>(rng() >> 11) * 0x1.0p-53;
    }
    void num(float f) {
        char buf[32];
        // to_chars writes the shortest digits that read back as the same float and adds no
        // terminating zero, so the end has to come from r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, f);
        s.append(buf, r.ptr);
    }
    void vec(int n, double lo, double hi) {
        s += '[';
        for (int i = 0; i < n; ++i) {
            if (i) s += ',';
            num(static_cast<float>(uniform(lo, hi)));
        }
        s += ']';
    }
    // Writes one object but leaves its outer brace open after Properties. The caller must add
    // Children, and any other members, and close it.
    void part(int id, const char* cls) {
        s += "{\"ClassName\":\"";
        s += cls;
        s += "\",\"Name\":\"";
        s += cls;
        s += ' ' + std::to_string(id);
        s += "\",\"Properties\":{\"Anchored\":";
        s += rng() % 2 ? "true" : "false";
        s += ",\"CFrame\":{\"Position\":";
        vec(3, -500, 500);
        s += ",\"Rotation\":";
        vec(4, -1, 1);
        s += "},\"Size\":";
        vec(3, 0.2, 40);
        s += ",\"Color\":";
        vec(3, 0, 1);
        s += ",\"Transparency\":0,\"Material\":\"Plastic\",\"CanCollide\":true,"
             "\"Id\":";
        s += std::to_string(rng() % 100000000000ull);
        s += ",\"Tag\":\"caf\\u00e9 \\\"north\\\" wing\"}";
    }
};

std::string make_document(std::size_t target) {
    Gen g;
    g.s = "{\"format\":\"tessaline-place\",\"version\":1,\"root\":{\"ClassName\":\"DataModel\","
          "\"Name\":\"Place\",\"Properties\":{},\"Children\":[";
    int id = 0;
    // The size is checked between top-level children, so the text passes the target by at most the
    // last child and the closing brackets.
    while (g.s.size() < target) {
        // Every branch uses up at least one id, so a nonzero id means that a child has already
        // been written and a comma is due.
        if (id) g.s += ',';
        // Of ten values, 0 to 5 give a part, 6 and 7 a model, 8 a script and 9 a mesh, so about
        // 60, 20, 10 and 10 percent of the top-level children.
        int kind = static_cast<int>(g.rng() % 10);
        if (kind < 6) {
            g.part(id++, "Part");
            g.s += ",\"Children\":[]}";
        } else if (kind < 8) {
            // a model holding a few parts
            g.s += "{\"ClassName\":\"Model\",\"Name\":\"Model " + std::to_string(id++) +
                   "\",\"Properties\":{},\"Children\":[";
            // A model takes five ids in all: Model 7 holds parts 8 to 11.
            for (int i = 0; i < 4; ++i) {
                if (i) g.s += ',';
                g.part(id++, "Part");
                g.s += ",\"Children\":[]}";
            }
            g.s += "]}";
        } else if (kind < 9) {
            g.s += "{\"ClassName\":\"Script\",\"Name\":\"Script " + std::to_string(id++) +
                   "\",\"Properties\":{\"Source\":\"local part = script.Parent\\n"
                   "part.Touched:Connect(function(other)\\n\\tprint(\\\"touched\\\", "
                   "other.Name)\\nend)\\n\",\"Enabled\":true},\"Children\":[]}";
        } else {
            // a mesh-like run of numbers, as in model documents
            g.part(id++, "MeshPart");
            g.s += ",\"Vertices\":";
            g.vec(300, -10, 10);
            g.s += ",\"Indices\":[";
            for (int i = 0; i < 150; ++i) {
                if (i) g.s += ',';
                // Indices stay below 100, the number of triples in the 300 values above.
                g.s += std::to_string(g.rng() % 100);
            }
            g.s += "],\"Children\":[]}";
        }
    }
    // Closes the Children array, the root object and the outer object.
    g.s += "]}}";
    return g.s;
}

// The keys are all different and the object is flat, so the cost lies in handling many members.
// Values repeat after 1000: k1234 holds 234.
std::string make_wide_object(int keys) {
    std::string s = "{";
    for (int i = 0; i < keys; ++i) {
        if (i) s += ',';
        s += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 1000);
    }
    s += '}';
    return s;
}

// The text is built at the first call and lives until the program ends, so the reference can be
// kept. The target is 10,485,760 bytes.
const std::string& document() {
    static const std::string text = make_document(10 << 20);
    return text;
}

const std::string& wide_object() {
    static const std::string text = make_wide_object(200000);
    return text;
}

const std::string& input(int which) {
    return which == 0 ? document() : wide_object();
}

// The order must match input(): index 0 is the document and 1 the wide object.
const char* const kInputs[] = {"document10MB", "object200k"};

void parse_ours(benchmark::State& state, int which) {
    const std::string& text = input(which);
    for (auto _ : state) {
        // The result is destroyed at the end of the pass, so the time includes freeing the tree.
        // The two parsers below are measured the same way.
        auto r = json::parse(text);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_rapidjson(benchmark::State& state, int which) {
    const std::string& text = input(which);
    for (auto _ : state) {
        rapidjson::Document d;
        // This overload reads the text without changing it, so the shared input can be parsed
        // again.
        d.Parse(text.data(), text.size());
        if (d.HasParseError()) state.SkipWithError("rapidjson parse failed");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_nlohmann(benchmark::State& state, int which) {
    const std::string& text = input(which);
    for (auto _ : state) {
        // By default this parser throws on bad input, so there is no error result to check.
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void dump_ours(benchmark::State& state, int which, bool pretty) {
    // Parsing is done before the timed loop, so only the dump is measured.
    json::Value v = json::parse(input(which)).value();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = v.dump(pretty);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    // The rate is based on the bytes written, not the size of the input, so pretty output counts
    // with its added white space.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void dump_rapidjson(benchmark::State& state, int which, bool pretty) {
    rapidjson::Document d;
    d.Parse(input(which).data(), input(which).size());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new buffer per pass makes growing it part of the time, as with the strings the other
        // two libraries return.
        rapidjson::StringBuffer sb;
        if (pretty) {
            rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
            // Two spaces match the indent given to nlohmann below. RapidJSON's own default is
            // four.
            w.SetIndent(' ', 2);
            d.Accept(w);
        } else {
            rapidjson::Writer<rapidjson::StringBuffer> w(sb);
            d.Accept(w);
        }
        bytes = sb.GetSize();
        benchmark::DoNotOptimize(sb.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void dump_nlohmann(benchmark::State& state, int which, bool pretty) {
    auto j = nlohmann::json::parse(input(which));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // An indent of -1 selects the compact form on a single line.
        std::string out = j.dump(pretty ? 2 : -1);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

using Clock = std::chrono::steady_clock;

// Milliseconds of one call of f.
template <class F> double time_ms(F&& f) {
    auto t0 = Clock::now();
    // Objects local to f are destroyed before the clock is read again, so their cleanup is
    // included.
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy because it sorts. 3, 1, 2 gives 2; 1, 2, 3, 4 gives 2.5; an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Ours and another library called in turn, pair after pair (who goes first alternates),
// so that a slow spell of the machine falls on both; prints the medians of the times and
// the median of the per-pair ratios.
template <class Ours, class Theirs>
void paired(const char* what, const char* other, int pairs, Ours&& ours, Theirs&& theirs) {
    // pairs must be at least 1, since the smallest and largest ratio are read through iterators
    // that would point at nothing in an empty list.
    std::vector<double> a, b, ratio;
    ours(); // warm both up once
    theirs();
    for (int i = 0; i < pairs; ++i) {
        double ta, tb;
        if (i % 2 == 0) {
            ta = time_ms(ours);
            tb = time_ms(theirs);
        } else {
            tb = time_ms(theirs);
            ta = time_ms(ours);
        }
        a.push_back(ta);
        b.push_back(tb);
        // Below 1 means ours was faster: 8 ms against 10 ms gives 0.80. The printed ratio is the
        // median of these values and can differ from the quotient of the two printed medians.
        ratio.push_back(ta / tb);
    }
    std::printf("paired %-26s pairs=%d tessaline_ms=%.3f %s_ms=%.3f ratio=%.2f (min %.2f, max "
                "%.2f)\n",
                what, pairs, median(a), other, median(b), median(ratio),
                *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
    // Shows the figure at once even when the output goes to a file or a pipe, as the next
    // comparison may take a while.
    std::fflush(stdout);
}

void paired_all(int pairs) {
    for (int which = 0; which < 2; ++which) {
        const std::string& text = input(which);
        std::string name = std::string("parse ") + kInputs[which];
        paired(
            name.c_str(), "rapidjson", pairs,
            [&] {
                auto r = json::parse(text);
                benchmark::DoNotOptimize(r);
            },
            [&] {
                rapidjson::Document d;
                d.Parse(text.data(), text.size());
                benchmark::DoNotOptimize(d);
            });
        // The parsed values are made outside the timed calls and reused by all the dumps of this
        // input. Both sides write the compact form.
        json::Value v = json::parse(text).value();
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        name = std::string("dump ") + kInputs[which];
        paired(
            name.c_str(), "rapidjson", pairs,
            [&] {
                std::string out = v.dump(false);
                benchmark::DoNotOptimize(out);
            },
            [&] {
                rapidjson::StringBuffer sb;
                rapidjson::Writer<rapidjson::StringBuffer> w(sb);
                d.Accept(w);
                benchmark::DoNotOptimize(sb.GetString());
            });
    }
}

// Keeps the medians of the repetitions (or the single runs) by benchmark name.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds; // per iteration, in the runs' unit

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // With repetitions the library also reports the mean, the deviation and the like, and
            // these would overwrite the median under the same name.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            // function_name is the name as registered. The full name would carry a suffix for real
            // time and the lookups in main would miss it.
            const std::string& name = r.run_name.function_name;
            // A single run fills an empty entry but does not replace one, while a median does
            // replace it. So a run without repetitions still gives a figure, and a median wins
            // when there is one.
            if (r.run_type == Run::RT_Iteration && seconds.count(name)) continue;
            seconds[name] = r.GetAdjustedRealTime();
        }
        // The base class prints the usual table, which would be lost without this call.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    // --pairs N: only the paired comparison with RapidJSON, N pairs per figure.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--pairs") {
            // The loop stops one short of the end, so a value follows. Zero, a negative number or
            // text that is not a number becomes one pair.
            paired_all(std::max(1, std::atoi(argv[i + 1])));
            return 0;
        }
    // One function type serves parsing and dumping, so a single loop can register both. Parsing
    // ignores the last argument.
    struct Op {
        const char* name;
        void (*ours)(benchmark::State&, int, bool);
        void (*rapid)(benchmark::State&, int, bool);
        void (*nlohmann)(benchmark::State&, int, bool);
        bool pretty;
    };
    auto p_ours = [](benchmark::State& s, int w, bool) { parse_ours(s, w); };
    auto p_rapid = [](benchmark::State& s, int w, bool) { parse_rapidjson(s, w); };
    auto p_nl = [](benchmark::State& s, int w, bool) { parse_nlohmann(s, w); };
    const Op ops[] = {
        {"parse", p_ours, p_rapid, p_nl, false},
        {"dump", dump_ours, dump_rapidjson, dump_nlohmann, false},
        {"dump_pretty", dump_ours, dump_rapidjson, dump_nlohmann, true},
    };
    const char* libs[] = {"tessaline", "rapidjson", "nlohmann"};
    for (const Op& op : ops) {
        for (int which = 0; which < 2; ++which) {
            // The order must match libs, or figures would appear under the wrong library.
            void (*fns[])(benchmark::State&, int, bool) = {op.ours, op.rapid, op.nlohmann};
            for (int lib = 0; lib < 3; ++lib) {
                std::string name = std::string(op.name) + "/" + kInputs[which] + "/" + libs[lib];
                auto fn = fns[lib];
                bool pretty = op.pretty;
                // The lambda captures by value because the benchmarks run after these loops have
                // ended. There are 18 of them: three operations, two inputs and three libraries.
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [fn, which, pretty](benchmark::State& s) { fn(s, which, pretty); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }

    // Defaults: repeated and interleaved, medians only; flags given on the command line win.
    std::vector<char*> args = {argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    // The arguments point into the strings of defaults, which therefore must stay in scope. The
    // user's flags are added after them, and the later of two equal flags counts.
    for (auto& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    // Asking for the sizes also builds both texts here, before the first benchmark starts.
    std::printf("inputs: document %zu bytes, object %zu bytes\n", document().size(),
                wide_object().size());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\nmedian time ratios of the repetitions above (drift with the machine; the "
                "paired figures below are the ones to compare)\n");
    for (const Op& op : ops) {
        for (const char* in : kInputs) {
            std::string base = std::string(op.name) + "/" + in + "/";
            auto ours = collector.seconds.find(base + "tessaline");
            // A filter on the command line can leave benchmarks out, so a row without our own time
            // is skipped, and so is a library without one.
            if (ours == collector.seconds.end()) continue;
            std::printf("  %-26s", (std::string(op.name) + " " + in).c_str());
            for (const char* other : {"rapidjson", "nlohmann"}) {
                auto it = collector.seconds.find(base + other);
                if (it != collector.seconds.end())
                    std::printf("  vs %s %.2f", other, ours->second / it->second);
            }
            std::printf("\n");
        }
    }
    std::printf("\n");
    // With 21 pairs, an odd number, the median is the ratio of an actual pair and not an average
    // of two.
    paired_all(21);
    return 0;
}
