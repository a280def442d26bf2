/*
 * Exercises the tensor graph model and the encoder layer built on it. Each builder (`matmul`,
 * `transpose`, `softmax`, `add`, `binary`, `layer_norm`, `gelu`, `op`) appends one intermediate
 * output tensor and one `Op` with the same name on success. On failure it returns a
 * `CompileError::Graph` message prefixed with the op name and adds no op. Tensor and op ids equal
 * their positions, so builds on the three-tensor fixture yield tensor 3 and op 0. `validate`
 * checks tensors, then ops, then outputs. `encoder_graph` rejects bad configuration values itself,
 * but leaves a zero feed-forward width for validation to catch.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>

#include "vorn_compiler/model/encoder.hpp"
#include "vorn_compiler/model/graph.hpp"
#include "vorn_support/assert.hpp"

namespace vorn_compiler {
namespace {

using Shape = std::vector<std::uint64_t>;

// Turns an error into text for assertion output. Graph and Memory errors carry a message; any
// other alternative prints only "Exchange".
std::string message_of(const CompileError& error) {
  if (const auto* g = std::get_if<CompileError::Graph>(&error.value)) return "Graph: " + g->message;
  if (const auto* m = std::get_if<CompileError::Memory>(&error.value)) return "Memory: " + m->message;
  return "Exchange";
}

// A graph with a [32, 64] activation `a` (0), a [64, 64] weight `w` (1) and a
// second [32, 64] input `b` (2).
struct BuilderFixture : ::testing::Test {
  // Members initialise in declaration order, so `a`, `w` and `b` get ids 0, 1 and 2, as the case
  // tables assume.
  Graph graph;
  TensorId a = graph.input("a", {32, 64});
  TensorId w = graph.weight("w", {64, 64});
  TensorId b = graph.input("b", {32, 64});
};

TEST_F(BuilderFixture, SuccessfulBuildersDeriveShapesAndRecordTheOperation) {
  struct Case {
    const char* what;
    std::function<Result<TensorId>(Graph&)> build;
    Shape shape;
    OpKind kind;
    std::vector<TensorId> inputs;
  };
  const std::vector<Case> cases = {
      {"matmul",
       [&](Graph& g) { return g.matmul("mm", a, w); },
       {32, 64},
       OpKind::MatMul{},
       {TensorId{0}, TensorId{1}}},
      {"transpose",
       [&](Graph& g) { return g.transpose("t", a, {1, 0}); },
       {64, 32},
       OpKind::Transpose{{1, 0}},
       {TensorId{0}}},
      {"softmax", [&](Graph& g) { return g.softmax("s", a, 1); }, {32, 64}, OpKind::Softmax{1}, {TensorId{0}}},
      {"add", [&](Graph& g) { return g.add("sum", b, a); }, {32, 64}, OpKind::Add{}, {TensorId{2}, TensorId{0}}},
      {"mul",
       [&](Graph& g) { return g.binary("prod", OpKind::Mul{}, a, b); },
       {32, 64},
       OpKind::Mul{},
       {TensorId{0}, TensorId{2}}},
      {"layer_norm",
       [&](Graph& g) { return g.layer_norm("ln", a, 1e-5F); },
       {32, 64},
       OpKind::LayerNorm{1e-5F},
       {TensorId{0}}},
      {"gelu", [&](Graph& g) { return g.gelu("g", w); }, {64, 64}, OpKind::Gelu{}, {TensorId{1}}},
      {"reshape",
       [&](Graph& g) { return g.op("r", OpKind::Reshape{{2048}}, {a}, {2048}); },
       {2048},
       OpKind::Reshape{{2048}},
       {TensorId{0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds on its own copy of the fixture graph. Without the copy, ids would
    // accumulate and the second case would produce tensor 4.
    Graph g = graph;
    const auto result = c.build(g);
    ASSERT_TRUE(result.has_value()) << message_of(result.error());
    // Three tensors already exist, so the new output takes id 3.
    EXPECT_EQ(*result, TensorId{3});
    ASSERT_EQ(g.tensors.size(), 4U);
    ASSERT_EQ(g.ops.size(), 1U);
    const Tensor& out = g.tensors[3];
    const Op& op = g.ops[0];
    EXPECT_EQ(out.shape, c.shape);
    EXPECT_EQ(out.kind, TensorKind::Intermediate);
    EXPECT_EQ(out.producer, std::optional<OpId>(OpId{0}));
    // The output tensor carries the op's name, for example "mm".
    EXPECT_EQ(out.name, op.name);
    EXPECT_EQ(op.id, OpId{0});
    EXPECT_EQ(op.kind, c.kind);
    EXPECT_EQ(op.inputs, c.inputs);
    EXPECT_EQ(op.output, TensorId{3});
  }
}

TEST_F(BuilderFixture, FailingBuildersReportTheirMessageAndLeaveTheGraphUnchanged) {
  // Id 3 names no tensor in an untouched fixture copy.
  const TensorId missing{3};
  struct Case {
    std::function<Result<TensorId>(Graph&)> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&](Graph& g) { return g.matmul("mm", a, b); }, "mm: incompatible matmul [32, 64] x [32, 64]"},
      {[&](Graph& g) { return g.matmul("mm3", g.input("x", {2, 3, 4}), w); },
       "mm3: incompatible matmul [2, 3, 4] x [64, 64]"},
      {[&](Graph& g) { return g.transpose("t", a, {0, 0}); }, "t: invalid transpose permutation"},
      {[&](Graph& g) { return g.transpose("t", a, {1}); }, "t: invalid transpose permutation"},
      {[&](Graph& g) { return g.transpose("t", a, {0, 2}); }, "t: invalid transpose permutation"},
      {[&](Graph& g) { return g.softmax("s", a, 2); }, "s: softmax axis out of range"},
      {[&](Graph& g) { return g.add("sum", a, w); }, "sum: binary shapes differ"},
      {[&](Graph& g) { return g.binary("prod", OpKind::Mul{}, a, g.input("v", {32})); }, "prod: binary shapes differ"},
      {[&](Graph& g) { return g.matmul("mm", a, missing); }, "mm: unknown input"},
      {[&](Graph& g) { return g.matmul("mm", missing, a); }, "mm: unknown input"},
      {[&](Graph& g) { return g.add("sum", missing, a); }, "sum: unknown input"},
      {[&](Graph& g) { return g.transpose("t", missing, {}); }, "t: unknown input"},
      {[&](Graph& g) { return g.softmax("s", missing, 0); }, "s: unknown input"},
      {[&](Graph& g) { return g.layer_norm("ln", missing, 1e-5F); }, "ln: unknown input"},
      {[&](Graph& g) { return g.gelu("g", missing); }, "g: unknown input"},
      {[&](Graph& g) { return g.op("o", OpKind::Gelu{}, {a, missing}, {1}); }, "o: unknown input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Graph g = graph;
    const auto result = c.build(g);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
    // No op may be recorded. The following loop shows that no intermediate output tensor was left
    // behind either.
    EXPECT_TRUE(g.ops.empty());
    // Only the extra inputs some cases add themselves remain.
    for (std::size_t i = 3; i < g.tensors.size(); ++i) EXPECT_EQ(g.tensors[i].kind, TensorKind::Input);
  }
}

TEST(OperationName, NamesEveryKind) {
  const std::vector<std::pair<OpKind, std::string_view>> cases = {
      {OpKind::MatMul{}, "matmul"},
      {OpKind::Add{}, "add"},
      {OpKind::Mul{}, "mul"},
      {OpKind::Reshape{{1}}, "reshape"},
      {OpKind::Transpose{{1, 0}}, "transpose"},
      {OpKind::LayerNorm{1e-5F}, "layer_norm"},
      {OpKind::Softmax{0}, "softmax"},
      {OpKind::Gelu{}, "gelu"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(operation_name(kind), name);
}

TEST(TensorElements, MultipliesExtentsAndSaturates) {
  Tensor t;
  // A default tensor has an empty shape, whose product of extents is 1.
  EXPECT_EQ(t.elements(), 1U);
  t.shape = {32, 64};
  EXPECT_EQ(t.elements(), 2048U);
  // 2^40 × 2^40 = 2^80 exceeds 64 bits, so the product saturates to the maximum.
  t.shape = {std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  EXPECT_EQ(t.elements(), std::numeric_limits<std::uint64_t>::max());
  // A zero extent gives 0 even though the first two extents alone would saturate.
  t.shape = {std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0};
  EXPECT_EQ(t.elements(), 0U);
}

TEST(MarkOutput, OverwritesTheKindAndListsEveryMarking) {
  Graph g;
  const TensorId x = g.input("x", {4});
  // Marking the same tensor twice is not deduplicated: `outputs` lists `x` once per call.
  g.mark_output(x);
  g.mark_output(x);
  EXPECT_EQ(g.tensors[0].kind, TensorKind::Output);
  EXPECT_EQ(g.outputs, (std::vector<TensorId>{x, x}));
}

TEST(MarkOutput, RejectsAnIdThatNamesNoTensor) {
  Graph g;
  g.input("x", {4});
  // Id 1 is one past the only tensor, so the call throws and `outputs` stays empty.
  EXPECT_THROW(g.mark_output(TensorId{1}), vorn_support::InvariantViolation);
  EXPECT_TRUE(g.outputs.empty());
}

TEST(GraphValidate, ChecksTensorsThenOpsThenOutputs) {
  // Minimal valid graph: input `x` of [4, 4], `gelu` output "act" marked as output. That gives two
  // tensors and one op.
  const Graph good = [] {
    Graph g;
    const TensorId x = g.input("x", {4, 4});
    g.mark_output(*g.gelu("act", x));
    return g;
  }();
  ASSERT_TRUE(good.validate().has_value());

  struct Case {
    const char* message;
    std::function<void(Graph&)> spoil;
  };
  // Each case breaks one rule on a copy of the good graph. The message names the offending tensor
  // or op by its name.
  const std::vector<Case> cases = {
      {"invalid tensor x", [](Graph& g) { g.tensors[0].shape = {4, 0}; }},
      {"invalid tensor x", [](Graph& g) { g.tensors[0].shape.clear(); }},
      {"invalid tensor act", [](Graph& g) { g.tensors[1].id = TensorId{7}; }},
      {"invalid op act", [](Graph& g) { g.ops[0].id = OpId{1}; }},
      {"invalid op act", [](Graph& g) { g.ops[0].inputs = {TensorId{2}}; }},
      {"invalid op act", [](Graph& g) { g.ops[0].output = TensorId{2}; }},
      {"invalid op act", [](Graph& g) { g.tensors[1].producer.reset(); }},
      {"graph has no outputs", [](Graph& g) { g.outputs.clear(); }},
      // The first failing rule wins.
      {"invalid tensor x",
       [](Graph& g) {
         g.tensors[0].shape.clear();
         g.outputs.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Graph g = good;
    c.spoil(g);
    const auto result = g.validate();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
  }
}

TEST(EncoderGraph, DefaultConfigurationBuildsTheLayer) {
  const auto graph = encoder_graph(EncoderConfig::default_config());
  ASSERT_TRUE(graph.has_value()) << message_of(graph.error());
  ASSERT_TRUE(graph->validate().has_value());
  // 22 tensors are the input, six weights, and one output for each of the 15 ops.
  ASSERT_EQ(graph->tensors.size(), 22U);
  ASSERT_EQ(graph->ops.size(), 15U);
  EXPECT_EQ(graph->outputs, std::vector<TensorId>{TensorId{21}});
  EXPECT_EQ(graph->tensors[21].kind, TensorKind::Output);

  const std::vector<std::pair<std::string, Shape>> expected = {
      {"input", {32, 64}},
      {"wq", {64, 64}},
      {"wk", {64, 64}},
      {"wv", {64, 64}},
      {"wo", {64, 64}},
      {"w1", {64, 256}},
      {"w2", {256, 64}},
      {"norm1", {32, 64}},
      {"q", {32, 64}},
      {"k", {32, 64}},
      {"v", {32, 64}},
      {"k_transpose", {64, 32}},
      {"attention_scores", {32, 32}},
      {"attention_softmax", {32, 32}},
      {"attention_context", {32, 64}},
      {"attention_projection", {32, 64}},
      {"attention_residual", {32, 64}},
      {"norm2", {32, 64}},
      {"ffn_up", {32, 256}},
      {"ffn_gelu", {32, 256}},
      {"ffn_down", {32, 64}},
      {"ffn_residual", {32, 64}},
  };
  // Tensors appear in creation order: the input, then the weights, then the op outputs in build
  // order.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(graph->tensors[i].name, expected[i].first);
    EXPECT_EQ(graph->tensors[i].shape, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(graph->tensors[1].kind, TensorKind::Weight);
  EXPECT_EQ(graph->ops[0].kind, OpKind(OpKind::LayerNorm{1e-5F}));
  EXPECT_EQ(graph->ops[4].kind, OpKind(OpKind::Transpose{{1, 0}}));
  EXPECT_EQ(graph->ops[6].kind, OpKind(OpKind::Softmax{1}));
  // Both residual adds take the branch input first and the branch result second. Op 9 takes the
  // input (0) and `attention_projection` (15); op 14 takes `attention_residual` (16) and
  // `ffn_down` (20).
  EXPECT_EQ(graph->ops[9].inputs, (std::vector<TensorId>{TensorId{0}, TensorId{15}}));
  EXPECT_EQ(graph->ops[14].inputs, (std::vector<TensorId>{TensorId{16}, TensorId{20}}));
}

TEST(EncoderGraph, RejectsBadDimensions) {
  // The configuration fields read as sequence, hidden, heads and feed-forward width. Each expected
  // error pairs a message with the name of the offending field.
  const std::vector<std::pair<EncoderConfig, CompileError::Graph>> bad = {
      {{32, 64, 3, 256}, {"hidden 64 is not a multiple of heads 3", "hidden"}},
      {{0, 64, 4, 256}, {"sequence must be at least 1", "sequence"}},
      {{32, 0, 4, 256}, {"hidden must be at least 1", "hidden"}},
      {{32, 64, 0, 256}, {"heads must be at least 1", "heads"}},
  };
  for (const auto& [config, expected] : bad) {
    const auto result = encoder_graph(config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError(CompileError::Value(expected)));
  }
}

TEST(EncoderGraph, ZeroFeedForwardIsCaughtByValidation) {
  // A feed-forward width of 0 passes `encoder_graph`, but `w1` then has a zero extent. `validate`
  // rejects that, as in the zero-extent case above, and `w1` is the first tensor to fail.
  const auto graph = encoder_graph({32, 64, 4, 0});
  ASSERT_TRUE(graph.has_value());
  const auto valid = graph->validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error(), CompileError::graph("invalid tensor w1"));
}

}  // namespace
}  // namespace vorn_compiler
