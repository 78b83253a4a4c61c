// stubsim's output forms: the text and JSON of one run and of the matrix,
// and the matrix as a page. They read only the report or the matrix that the
// run filled in, so every form says the same thing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>

#include "StubSim.h"

namespace stubsim {

namespace {

// Turns a finished report or matrix into text, JSON or an HTML page, each built up in a string
// stream and returned whole. The JSON forms pass their texts through Json and the page passes its
// texts through Html, while the plain text forms write them as they are. The text and JSON
// matrices keep one entry per Windows and bitness; the page joins both bitnesses on one line.
// There LookOf chooses a cell's class and CellText its words, and the classes in kLooks tie the
// style sheet, the cells and the legend together.
std::string Json(const std::string& s) {
    std::string out = "\"";
    // Read as unsigned, a UTF-8 byte such as 0xC3 is 195 and passes through unchanged; as a
    // negative char it would fall below 0x20 and be escaped.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// A stream prints a bool as 1 or 0 by default, and JSON needs the words.
std::string JsonBool(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- One run ----------------------------------------------------------------

std::string FormatText(const Report& r, bool withLog) {
    std::ostringstream o;
    o << "Machine:    " << r.machine << "\n";
    o << "Command:    " << r.commandLine << "\n\n";
    o << "Stages:\n";
    int number = 1;
    for (const StageReport& s : r.stages) {
        char head[64];
        std::snprintf(head, sizeof head, "  %2d %-22s %-12s", number++, StageName(s.stage),
                      ResultName(s.result));
        std::string line = head + s.detail;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        o << line << "\n";
    }
    o << "\n";
    o << "Variant:    " << (r.variant ? std::to_string(r.variant) + "-bit installer" : "none") << "\n";
    if (r.box) {
        o << "Box:        " << BoxKindName(r.box->kind) << "\n";
        o << "  caption:  " << r.box->caption << "\n";
        o << "  text:     " << r.box->text << "\n";
    } else {
        o << "Box:        none\n";
    }
    o << "Temp copy:  " << (r.tempPath.empty() ? "none" : r.tempPath) << "\n";
    if (r.start) {
        o << "Start:      " << r.start->api << "\n";
        if (r.start->api == "CreateProcessA") {
            o << "  command line: " << r.start->commandLine << "\n";
            o << "  folder:       " << r.start->currentDirectory << "\n";
        } else {
            o << "  verb:         " << r.start->verb << "\n";
            o << "  file:         " << r.start->file << "\n";
            o << "  parameters:   " << r.start->parameters << "\n";
        }
        o << "  installer:    " << r.start->imageSize << " bytes\n";
    } else if (!r.failedStart.empty()) {
        o << "Start:      fails: " << r.failedStart << "\n";
    } else {
        o << "Start:      none\n";
    }
    if (r.start) {
        o << "Wait:       " << (r.waited ? "until the installer ends" : "none (detached)") << "\n";
        o << "Delete:     " << (r.deleted ? "the temporary copy" : "nothing") << "\n";
    }
    if (!r.tempPath.empty())
        o << "Left:       " << (r.copyLeft ? "the temporary copy stays on disk" : "nothing on disk")
          << "\n";
    o << "Window:     " << r.ProgressText() << "\n";
    o << "Exit code:  " << r.ExitCodeText() << "\n";
    o << "Outcome:    " << r.Outcome() << "\n";
    if (!r.extractedTo.empty()) o << "Extracted:  " << r.extractedTo << "\n";
    if (withLog) {
        o << "\nCall log (stage, call):\n";
        const std::vector<std::string> log = r.LogLines();
        for (std::size_t i = 0; i < log.size(); ++i) {
            char head[32];
            std::snprintf(head, sizeof head, "  %-10s ", StageId(r.callStages[i]));
            o << head << log[i] << "\n";
        }
        o << "\nMemory:\n" << FormatMemory(r.memory);
    }
    return o.str();
}


std::string FormatJson(const Report& r, bool withLog) {
    std::ostringstream o;
    o << "{\n";
    o << "  \"machine\": " << Json(r.machine) << ",\n";
    o << "  \"commandLine\": " << Json(r.commandLine) << ",\n";
    o << "  \"stages\": [\n";
    for (std::size_t i = 0; i < r.stages.size(); ++i) {
        const StageReport& s = r.stages[i];
        o << "    {\"stage\": " << Json(StageId(s.stage)) << ", \"name\": " << Json(StageName(s.stage))
          << ", \"result\": " << Json(ResultName(s.result)) << ", \"detail\": " << Json(s.detail)
          << "}" << (i + 1 < r.stages.size() ? "," : "") << "\n";
    }
    o << "  ],\n";
    o << "  \"variant\": " << (r.variant ? std::to_string(r.variant) : "null") << ",\n";
    if (r.box)
        o << "  \"box\": {\"kind\": " << Json(BoxKindName(r.box->kind))
          << ", \"caption\": " << Json(r.box->caption) << ", \"text\": " << Json(r.box->text)
          << ", \"style\": " << r.box->style << "},\n";
    else
        o << "  \"box\": null,\n";
    o << "  \"windowsName\": " << (r.windowsName.empty() ? "null" : Json(r.windowsName)) << ",\n";
    o << "  \"tempPath\": " << (r.tempPath.empty() ? "null" : Json(r.tempPath)) << ",\n";
    if (r.start) {
        o << "  \"start\": {\"api\": " << Json(r.start->api);
        if (r.start->api == "CreateProcessA")
            o << ", \"commandLine\": " << Json(r.start->commandLine)
              << ", \"currentDirectory\": " << Json(r.start->currentDirectory);
        else
            o << ", \"verb\": " << Json(r.start->verb) << ", \"file\": " << Json(r.start->file)
              << ", \"parameters\": " << Json(r.start->parameters);
        o << ", \"installerSize\": " << r.start->imageSize << "},\n";
    } else {
        o << "  \"start\": null,\n";
    }
    o << "  \"failedStart\": " << (r.failedStart.empty() ? "null" : Json(r.failedStart)) << ",\n";
    o << "  \"waited\": " << JsonBool(r.waited) << ",\n";
    o << "  \"deleted\": " << JsonBool(r.deleted) << ",\n";
    o << "  \"copyLeftOnDisk\": " << JsonBool(r.copyLeft) << ",\n";
    o << "  \"detached\": " << JsonBool(r.detached) << ",\n";
    o << "  \"exitCode\": " << r.exitCode << ",\n";
    {
        const Report::Progress& p = r.progress;
        char times[160];
        std::snprintf(times, sizeof times,
                      "\"shown\": %s, \"shownAtSeconds\": %s, \"goneAtSeconds\": %s, \"workSeconds\": %.3f",
                      p.shown ? "true" : "false",
                      p.shown ? std::to_string(p.shownAtMs / 1000).c_str() : "null",
                      p.shown ? std::to_string(p.goneAtMs / 1000).c_str() : "null", p.workMs / 1000);
        o << "  \"progressWindow\": {" << times << ", \"caption\": " << (p.shown ? Json(p.caption) : "null")
          << ", \"line\": " << (p.shown ? Json(p.line) : "null") << ", \"paints\": " << p.paints << "},\n";
    }
    o << "  \"abnormalEnd\": " << JsonBool(r.abnormal) << ",\n";
    o << "  \"noPackage\": " << JsonBool(r.noPackage) << ",\n";
    if (withLog) {
        o << "  \"log\": [\n";
        const std::vector<std::string> log = r.LogLines();
        for (std::size_t i = 0; i < log.size(); ++i)
            o << "    {\"stage\": " << Json(StageId(r.callStages[i])) << ", \"call\": " << Json(log[i])
              << "}" << (i + 1 < log.size() ? "," : "") << "\n";
        o << "  ],\n";
        o << "  \"memory\": {\"addressSpace\": " << r.memory.addressSpace
          << ", \"peakInUse\": " << r.memory.peakInUse
          << ", \"reservations\": " << r.memory.reservations
          << ", \"moves\": " << r.memory.moves << ", \"bytesMoved\": " << r.memory.bytesMoved
          << ", \"outOfAddressSpace\": " << JsonBool(r.memory.outOfAddressSpace)
          << ", \"refusedRequest\": " << r.memory.refused << "},\n";
    }
    if (!r.extractedTo.empty()) o << "  \"extracted\": " << Json(r.extractedTo) << ",\n";
    o << "  \"outcome\": " << Json(r.Outcome()) << "\n";
    o << "}\n";
    return o.str();
}

// ---- The matrix -------------------------------------------------------------

std::string FormatMatrixText(const Matrix& matrix) {
    const std::vector<std::string> heads = {"Windows", "bits", "admin", "admin /s", "user",
                                            "user /s"};
    std::vector<std::vector<std::string>> table;
    for (const MatrixRow& row : matrix.rows) {
        std::vector<std::string> line = {row.windows, std::to_string(row.bits)};
        for (const MatrixCell& c : row.cells)
            line.push_back(c.outcome + ", exit " + std::to_string(c.exitCode));
        table.push_back(line);
    }
    std::vector<std::size_t> width;
    for (const std::string& h : heads) width.push_back(h.size());
    for (const auto& line : table)
        for (std::size_t i = 0; i < line.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], line[i].size());
    auto emit = [&](std::ostringstream& o, const std::vector<std::string>& line) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            if (i + 1 < line.size()) text += std::string(width[i] - line[i].size() + 2, ' ');
        }
        o << text << "\n";
    };
    std::ostringstream o;
    emit(o, heads);
    std::vector<std::string> rule;
    for (std::size_t w : width) rule.push_back(std::string(w, '-'));
    emit(o, rule);
    for (const auto& line : table) emit(o, line);
    return o.str();
}

std::string FormatMatrixJson(const Matrix& matrix) {
    std::ostringstream o;
    o << "{\n  \"noPackage\": " << JsonBool(matrix.noPackage) << ",\n  \"rows\": [\n";
    for (std::size_t i = 0; i < matrix.rows.size(); ++i) {
        const MatrixRow& row = matrix.rows[i];
        o << "    {\"windows\": " << Json(row.windows) << ", \"bits\": " << row.bits
          << ", \"cells\": [";
        for (std::size_t k = 0; k < row.cells.size(); ++k) {
            const MatrixCell& c = row.cells[k];
            o << (k ? ", " : "") << "{\"administrator\": " << JsonBool(c.administrator)
              << ", \"silent\": " << JsonBool(c.silent) << ", \"outcome\": " << Json(c.outcome)
              << ", \"exitCode\": " << c.exitCode << "}";
        }
        o << "]}" << (i + 1 < matrix.rows.size() ? "," : "") << "\n";
    }
    o << "  ]\n}\n";
    return o.str();
}

// ---- The matrix as a page -----------------------------------------------------

namespace {

// Escapes in a single pass, so the ampersand of an entity just written is not escaped again. The
// double quote matters because a cell's text also goes into a quoted title attribute.
std::string Html(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// How a cell looks, by the outcome's beginning and a word in it; the first
// that fits is taken.
struct Look {
    // must open the outcome; empty fits any
    const char* prefix;
    // may stand anywhere in the outcome; empty fits any
    const char* word;
    // the CSS class, written unescaped into the style sheet and the cells
    const char* cls;
    const char* colour;
    const char* legend;
};
// Narrow entries stand before wide ones: with "box: " moved up, the Windows and bitness messages
// would be coloured as fixed error boxes. The last entry has neither prefix nor word and catches
// whatever is left, so it must stay last.
constexpr Look kLooks[] = {
    {"start ", "CreateProcessA", "o-direct", "#2e7d32", "started directly"},
    {"start ", "", "o-shell", "#1565c0", "started through the shell"},
    {"box: windows message", "", "o-windows", "#ef6c00", "the package's Windows message"},
    {"box: bitness message", "", "o-bitness", "#8e24aa", "the package's bitness message"},
    {"box: ", "", "o-fatal", "#c62828", "a fixed error box"},
    {"out of memory", "", "o-memory", "#4e342e", "out of memory: no box, nothing started"},
    {"", "", "o-other", "#616161", "no start and no box"},
};

const Look& LookOf(const std::string& outcome) {
    // An outcome shorter than the prefix simply compares unequal, so an empty outcome falls
    // through to the last entry.
    for (const Look& l : kLooks)
        if (outcome.compare(0, std::strlen(l.prefix), l.prefix) == 0 &&
            outcome.find(l.word) != std::string::npos)
            return l;
    return kLooks[std::size(kLooks) - 1];
}

// The words in a cell: the outcome without what the colour and the row
// already say (the version's name that a refusal shows stays in the title).
std::string CellText(const std::string& outcome) {
    std::string text = outcome;
    for (const char* cut : {"start ", "box: "})
        if (text.compare(0, std::strlen(cut), cut) == 0) text.erase(0, std::strlen(cut));
    // The position is sought in the shortened text, but the kind of box in the original, whose
    // prefix is gone from the text by now. "box: windows message (X)" becomes "windows message
    // (X)", is cut at 15, and leaves "windows message".
    std::size_t name = text.find(" (");
    if (outcome.starts_with("box: windows message") && name != std::string::npos) text.resize(name);
    return text;
}

}  // namespace

std::string FormatMatrixHtml(const Matrix& matrix) {
    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<title>" << Html(matrix.package) << ": what every Windows does</title>\n<style>\n"
      << "body { margin: 16px; font: 13px sans-serif; color: #212121; background: #fff; }\n"
      << "h1 { font-size: 18px; margin: 0 0 8px; }\n"
      << "table.fields { border-collapse: collapse; margin-bottom: 12px; }\n"
      << "table.fields td { padding: 1px 10px 1px 0; vertical-align: top; }\n"
      << "table.fields td.note { color: #757575; }\n"
      << "table.matrix { border-collapse: collapse; table-layout: fixed; width: 1192px; }\n"
      << "table.matrix th, table.matrix td { border: 1px solid #fff; height: 26px; padding: 0 2px;"
         " overflow: hidden; white-space: nowrap; font-size: 10px; }\n"
      << "table.matrix th { background: #eceff1; font-weight: normal; }\n"
      << "table.matrix th.windows { text-align: left; }\n"
      << "table.matrix td { color: #fff; text-align: center; }\n"
      << ".legend span { display: inline-block; padding: 2px 8px; margin: 8px 6px 0 0; color: #fff; }\n";
    std::set<std::string> classes;
    for (const Look& l : kLooks)
        if (classes.insert(l.cls).second)
            o << "." << l.cls << " { background: " << l.colour << "; }\n";
    o << "</style>\n</head>\n<body>\n";
    o << "<h1>" << Html(matrix.package) << "</h1>\n";
    if (matrix.noPackage) o << "<p>The file carries no package: every run ends at the locator.</p>\n";
    o << "<table class=\"fields\">\n";
    for (const Matrix::Field& f : matrix.fields)
        o << "<tr><td>" << Html(f.name) << "</td><td>" << Html(f.value) << "</td><td class=\"note\">"
          << Html(f.note) << "</td></tr>\n";
    o << "</table>\n";

    o << "<table class=\"matrix\">\n<colgroup><col style=\"width: 200px\">";
    for (int c = 0; c < 8; ++c) o << "<col style=\"width: 124px\">";
    o << "</colgroup>\n<tr><th class=\"windows\" rowspan=\"2\">Windows</th>"
      << "<th colspan=\"4\">32-bit</th><th colspan=\"4\">64-bit</th></tr>\n<tr>";
    for (int bits = 0; bits < 2; ++bits)
        for (const char* head : {"admin", "admin /s", "user", "user /s"}) o << "<th>" << head << "</th>";
    o << "</tr>\n";
    // The matrix holds a row per Windows and bitness, 32 before 64: a line
    // of the page joins the two.
    for (std::size_t i = 0; i < matrix.rows.size();) {
        const std::string& windows = matrix.rows[i].windows;
        o << "<tr><th class=\"windows\">" << Html(windows) << "</th>";
        for (int bits : {32, 64}) {
            const MatrixRow* row = nullptr;
            for (std::size_t k = i; k < matrix.rows.size() && matrix.rows[k].windows == windows; ++k)
                if (matrix.rows[k].bits == bits) row = &matrix.rows[k];
            for (std::size_t c = 0; c < 4; ++c) {
                if (!row || c >= row->cells.size()) {
                    o << "<td class=\"o-other\"></td>";
                    continue;
                }
                const MatrixCell& cell = row->cells[c];
                o << "<td class=\"" << LookOf(cell.outcome).cls << "\" title=\""
                  << Html(cell.outcome + "\n" + cell.detail + "\nexit code " +
                          std::to_string(cell.exitCode))
                  << "\">" << Html(CellText(cell.outcome)) << " <b>" << cell.exitCode
                  << "</b></td>";
            }
        }
        o << "</tr>\n";
        while (i < matrix.rows.size() && matrix.rows[i].windows == windows) ++i;
    }
    o << "</table>\n<div class=\"legend\">";
    classes.clear();
    for (const Look& l : kLooks)
        if (classes.insert(l.cls).second)
            o << "<span class=\"" << l.cls << "\">" << Html(l.legend) << "</span>";
    o << "</div>\n</body>\n</html>\n";
    return o.str();
}

}  // namespace stubsim
