// The README's operator table lists every operator of OP_TABLE with its argument counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "sdk/expressions/operators.hpp"

namespace {

using Counts = std::pair<std::size_t, std::size_t>;  // least, greatest; greatest max() is unbounded
constexpr std::size_t kMore = std::numeric_limits<std::size_t>::max();

// Rows of the table whose header is "| operators | arguments |...": a cell of `name`s, then
// "N", "N or M" or "N or more".
std::map<std::string, Counts> readmeOperatorTable() {
    std::ifstream in(README_PATH);
    std::string line;
    while (std::getline(in, line) && line.rfind("| operators | arguments |", 0) != 0) {}
    std::getline(in, line);  // the |---| line
    std::map<std::string, Counts> rows;
    const std::regex row(R"(\| ([^|]+) \| (\d+)(?: or (\d+|more))? \|.*)");
    const std::regex name("`([^`]+)`");
    while (std::getline(in, line) && line.rfind('|', 0) == 0) {
        std::smatch cells;
        if (!std::regex_match(line, cells, row)) {
            ADD_FAILURE() << "unreadable operator row: " << line;
            continue;
        }
        const std::size_t least = std::stoul(cells[2]);
        const std::size_t greatest = !cells[3].matched ? least : cells[3] == "more" ? kMore : std::stoul(cells[3]);
        const std::string names = cells[1];
        for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it) {
            EXPECT_TRUE(rows.emplace((*it)[1], Counts{least, greatest}).second) << "listed twice: " << (*it)[1];
        }
    }
    return rows;
}

TEST(Readme, OperatorTableMatchesTheOperatorTable) {
    std::map<std::string, Counts> table;
    for (const auto& op : corvex_plugin_sdk::ingestor::jsonexpr::detail::OP_TABLE) {
        table.emplace(std::string(op.name), Counts{op.minArgs, op.maxArgs});
    }
    EXPECT_EQ(readmeOperatorTable(), table);
}

}  // namespace
