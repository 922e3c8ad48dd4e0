// The operand walker and the operand table of the optional-feature analysis describe the same
// publications: row for row, in order, with the same kinds and optionality.
#include "sdk/graph_access/node_operands.hpp"
#include "sdk/graph_access/verify.hpp"
#include "sdk/graph_access/tests/attribute_tables.hpp"
#include "tools/common/node_operands.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace corvex_graph_access_tests;
using corvex_tools::OperandKind;
namespace fu = corvex_flatbuffers_sdk::flatbuffer_utilities;

// One expected or walked row: the operand's name and its kind, with no optionality. The defaulted
// equality compares both fields, which the duplicate check in add and the vector comparisons in
// the test both rely on.
struct Row {
    std::string operand;
    OperandKind kind;
    bool operator==(const Row&) const = default;
};

// Lets gtest print a mismatched row as name/kind-number, so a failed vector comparison shows which
// row differs.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.operand << "/" << static_cast<int>(row.kind);
}

// Turns the walk into table rows: each tensor list and each integer list becomes one row.
struct RowCollector {
    std::vector<Row> rows;

    void add(std::string_view operand, OperandKind kind) {
        const bool list = kind == OperandKind::TENSOR_LIST || kind == OperandKind::ELEMENT_LIST;
        // Only list kinds collapse, and only with the row directly before. For example, tensors
        // "in[0]" then "in[1]" both give ("in", TENSOR_LIST), so the second is dropped. A repeated
        // plain tensor or scalar still yields two rows.
        if (list && !rows.empty() && rows.back() == Row{std::string(operand), kind}) return;
        rows.push_back({std::string(operand), kind});
    }
    // The integer and flag arguments are ignored. Only whether the name carries a bracket decides
    // between TENSOR and TENSOR_LIST.
    void tensor(std::string_view name, std::int64_t, bool) {
        const auto bracket = name.find('[');
        if (bracket == std::string_view::npos) {
            add(name, OperandKind::TENSOR);
        } else {
            add(name.substr(0, bracket), OperandKind::TENSOR_LIST);
        }
    }
    template <typename T>
    void scalar(std::string_view name, T) {
        add(name, OperandKind::ATTRIBUTE);
    }
    template <typename T>
    void element(std::string_view name, std::uint64_t, T) {
        add(name, OperandKind::ELEMENT_LIST);
    }
};

// Builds a one-node graph for the shape, checks that it verifies, then walks node 0 and returns
// its rows in visiting order. The checks are EXPECTs, so a failure is recorded and the walk still
// runs.
std::vector<Row> walkRows(const TableShape& shape, bool full) {
    const auto bytes = singleNodeGraph(shape, full);
    EXPECT_TRUE(fu::verifyGraphBuffer(bytes.data(), bytes.size()));
    RowCollector collector;
    EXPECT_TRUE(corvex_flatbuffers_sdk::data_objects::node_operands::visit(
        *flatbuffers::GetRoot<fb::Graph>(bytes.data())->nodes()->Get(0), collector));
    return collector.rows;
}

// Keeps table order. With requiredOnly set, rows marked optional are dropped; otherwise every row
// of the node type is kept.
std::vector<Row> tableRows(std::string_view nodeType, bool requiredOnly) {
    std::vector<Row> rows;
    for (const auto& entry : corvex_tools::node_operands::OPERANDS) {
        if (entry.nodeType == nodeType && !(requiredOnly && entry.optional)) {
            rows.push_back({std::string(entry.operand), entry.kind});
        }
    }
    return rows;
}

TEST(OperandTableAgreement, WalkerAndOperandTableListTheSameFields) {
    std::size_t rowsSeen = 0;
    for (const TableShape& shape : TABLE_SHAPES) {
        const std::string_view nodeType = fb::EnumNameNodeAttributes(shape.type);
        SCOPED_TRACE(nodeType);
        const std::vector<Row> every = tableRows(nodeType, false);
        EXPECT_FALSE(every.empty());
        // The full graph must produce every row, and the reduced graph only the required ones,
        // both in table order.
        EXPECT_EQ(walkRows(shape, true), every);
        EXPECT_EQ(walkRows(shape, false), tableRows(nodeType, true));
        // Each row is counted under the one node type it names, so the total equals the table size
        // only if no row is left over.
        rowsSeen += every.size();
    }
    // No row names a node type outside the union.
    EXPECT_EQ(rowsSeen, std::size(corvex_tools::node_operands::OPERANDS));
}

}  // namespace
