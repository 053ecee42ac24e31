// Readers of the saved recording files for the native tests: Python's own
// json and csv modules (an independent parser), the nesting check of
// trace_nesting.py and the event check of speedscope_events.py. Each returns what the Python program printed; the program
// must succeed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Runs a Python program (no single quotes in it) with the arguments.
inline std::string Python(const std::string& program, const std::string& arguments)
{
    std::string command = "python3 -c '" + program + "' " + arguments;
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << out;
    }
    return out;
}

// The saved JSON checked by Python's parser (as UTF-8): a summary of it, names
// as JSON strings.
inline std::string JsonSummary(const std::filesystem::path& path)
{
    return Python("import json,sys\n"
                  "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
                  "n=lambda s: json.dumps(s)\n"
                  "names={(e[\"pid\"],e[\"tid\"]):e[\"args\"][\"name\"] for e in d[\"traceEvents\"] if e[\"ph\"]==\"M\" and e[\"name\"]==\"thread_name\"}\n"
                  "for e in d[\"traceEvents\"]:\n"
                  " if e[\"ph\"]==\"X\": print(e[\"pid\"],n(names[(e[\"pid\"],e[\"tid\"])]),e[\"name\"],e[\"ts\"],e[\"dur\"])\n"
                  "m=d[\"metadata\"]\n"
                  "print(\"dropped\",m[\"droppedEvents\"],\"clock\",m[\"clockSeconds\"])\n"
                  "for p in m[\"profiles\"]: print(n(p[\"name\"]),p[\"excluded\"],p[\"totalSeconds\"],[(t[\"key\"],t[\"seconds\"]) for t in p[\"traces\"]])\n",
                  path.string());
}

// The saved CSV read by Python's reader (as UTF-8): its rows as JSON.
inline std::string CsvRows(const std::filesystem::path& path)
{
    return Python("import csv,json,sys\n"
                  "print(json.dumps(list(csv.reader(open(sys.argv[1],encoding=\"utf-8\",newline=\"\")))))\n",
                  path.string());
}

// Runs a Python program that can import the checks kept in tests/support
// (sys imported): sys.argv[1] is that folder, sys.argv[2] the file's path.
inline std::string PythonWithSupport(const std::string& program, const std::filesystem::path& path)
{
    return Python("import sys\nsys.path.insert(0,sys.argv[1])\n" + program,
                  std::string(BRACKWATER_TESTS_DIR) + "/support " + path.string());
}

// Whether the complete events of the saved JSON nest on every track.
inline std::string Nesting(const std::filesystem::path& path)
{
    return PythonWithSupport("import trace_nesting as t\n"
                             "e=t.load_events(sys.argv[2])\n"
                             "print(t.nesting_faults(e) or \"nested\", t.depth_and_tracks(e))\n",
                             path);
}

// The saved speedscope file's name, number of frames and the profile it opens
// on, then its profiles, one line each with its events (see
// speedscope_events.py), each frame as "<name>|<file>" when it has a file; or
// the faults that speedscope would stumble on.
inline std::string SpeedscopeSummary(const std::filesystem::path& path)
{
    return PythonWithSupport("import speedscope_events as s\n"
                             "d=s.load(sys.argv[2])\n"
                             "for f in d[\"shared\"][\"frames\"]:\n"
                             " f[\"name\"]+=\"|\"+f[\"file\"] if \"file\" in f else \"\"\n"
                             "print(d[\"name\"],len(d[\"shared\"][\"frames\"]),d[\"activeProfileIndex\"])\n"
                             "print(\"\\n\".join(s.faults(d)) or s.summary(d))\n",
                             path);
}
