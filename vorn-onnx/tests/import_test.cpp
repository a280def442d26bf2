// The importer on small stacks exported by torch (the fuzz seeds, written by
// tests/torch_exports.py --write-seeds) and on those models edited: renamed,
// damaged, re-versioned, with nodes it does not know.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "vorn_compiler/reference.hpp"
#include "vorn_onnx/import.hpp"

namespace vorn_onnx {
namespace {

namespace fs = std::filesystem;
using vorn_compiler::Activation;

// The seed models' directory, fixed at build time by the VORN_ONNX_SEEDS definition; every test
// here reads its models from it.
const fs::path SEEDS = VORN_ONNX_SEEDS;

// Reads the whole file through stream iterators, so a path that cannot be opened gives an empty
// vector rather than an error.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// A seed that fails to parse is only a non-fatal expectation naming the seed; the possibly empty
// model is still returned and the test goes on with it.
onnx::ModelProto load(const std::string& seed) {
  onnx::ModelProto model;
  const std::vector<std::uint8_t> bytes = file_bytes(SEEDS / seed);
  EXPECT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << seed;
  return model;
}

// Serializes the edited message and imports it under the name "edited.onnx", which every error
// message then starts with. The default sequence 3 matches the seeds' fixed sequence, so static
// seeds still import; passing nullopt leaves the sequence to the model.
ImportResult<ImportedModel> import_model(const onnx::ModelProto& model, std::optional<std::uint16_t> sequence = 3) {
  std::string bytes;
  model.SerializeToString(&bytes);
  return import_onnx_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "edited.onnx",
                           sequence);
}

// Text for assertion messages: "imported" on success, otherwise the error's full message.
std::string shown(const ImportResult<ImportedModel>& result) {
  return result ? std::string("imported") : result.error().message();
}

TEST(OnnxImport, TheSeedStacksImportWithTheirShapeAndOptions) {
  struct Case {
    const char* seed;
    std::uint16_t layers;
    Activation activation;
    bool norm_first;
    bool batch_first;
    std::int64_t opset;
  };
  // All four seeds share hidden 8, heads 2 and feed-forward 16 and differ only in layer count,
  // activation, norm placement, input layout and opset.
  const Case cases[] = {
      {"post_norm_relu_opset13.onnx", 1, Activation::Relu, false, false, 13},
      {"pre_norm_gelu_opset17_batch_first.onnx", 2, Activation::GeluErf, true, true, 17},
      {"post_norm_gelu_opset14_dynamic.onnx", 1, Activation::GeluErf, false, false, 14},
      {"pre_norm_relu_opset14_unfolded.onnx", 1, Activation::Relu, true, false, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto imported = import_onnx_file(SEEDS / c.seed, 3);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    const vorn_compiler::TransformerConfig& config = imported->config;
    EXPECT_EQ(config.layers, c.layers);
    EXPECT_EQ(config.sequence, 3);
    EXPECT_EQ(config.hidden, 8);
    EXPECT_EQ(config.heads, 2);
    EXPECT_EQ(config.feed_forward, 16);
    EXPECT_EQ(config.activation, c.activation);
    EXPECT_EQ(config.norm_first, c.norm_first);
    EXPECT_TRUE(config.projection_bias);
    EXPECT_TRUE(config.norm_affine);
    // Exact float comparison: the importer must return exactly the value 1e-5f, not one merely
    // close to it.
    EXPECT_EQ(config.norm_epsilon, 1e-5f);
    // Planning fields keep their defaults.
    EXPECT_EQ(config.tile_count, vorn_compiler::TransformerConfig{}.tile_count);
    // A row block of 0 means the importer chose none; planning is left to the compiler.
    EXPECT_EQ(config.row_block, 0);
    EXPECT_EQ(imported->interface.batch_first, c.batch_first);
    EXPECT_EQ(imported->interface.opset, c.opset);
    EXPECT_EQ(imported->interface.input_name, "x");
    EXPECT_EQ(imported->interface.output_name, "y");
    // With batch_first the batch of 1 comes before the sequence of 3; hidden 8 is last either way.
    const std::vector<std::uint64_t> input_shape =
        c.batch_first ? std::vector<std::uint64_t>{1, 3, 8} : std::vector<std::uint64_t>{3, 1, 8};
    EXPECT_EQ(imported->interface.input_shape, input_shape);
    ASSERT_EQ(imported->weights.size(), c.layers);
    // 24 values are 3 × 1 × 8, one per input element; only that the reference runs on the imported
    // weights is checked, not its values.
    const auto output = vorn_compiler::transformer_reference(config, std::vector<float>(24, 0.5f), imported->weights);
    EXPECT_TRUE(output.has_value());
  }
}

// The importer reads structure, not names: with every node, tensor and
// initializer renamed (and the nodes' names dropped) the same stack comes
// out.
TEST(OnnxImport, NamesDoNotMatter) {
  for (const char* seed : {"post_norm_relu_opset13.onnx", "pre_norm_gelu_opset17_batch_first.onnx"}) {
    SCOPED_TRACE(seed);
    const onnx::ModelProto original = load(seed);
    onnx::ModelProto renamed = original;
    std::map<std::string, std::string> names;
    const auto rename = [&](std::string* name) {
      // An empty name marks an absent optional input and must stay empty.
      if (name->empty()) return;
      // emplace keeps the first mapping of a repeated name, so every use of a tensor gets the same
      // new name. The counter times 7919 modulo 100003 breaks any order between old and new names:
      // the first name becomes t0, the second t7919, the third t15838.
      auto [it, fresh] = names.emplace(*name, fmt::format("t{}", names.size() * 7919 % 100003));
      *name = it->second;
    };
    onnx::GraphProto& g = *renamed.mutable_graph();
    for (auto& t : *g.mutable_initializer()) rename(t.mutable_name());
    for (auto& v : *g.mutable_input()) rename(v.mutable_name());
    for (auto& v : *g.mutable_output()) rename(v.mutable_name());
    for (auto& n : *g.mutable_node()) {
      // Node names are dropped entirely, so nothing the importer matches on can come from them.
      n.clear_name();
      for (auto& in : *n.mutable_input()) rename(&in);
      for (auto& out : *n.mutable_output()) rename(&out);
    }
    // The initializers in reverse order too.
    std::reverse(g.mutable_initializer()->begin(), g.mutable_initializer()->end());
    // Both are imported with the default sequence 3, so only the renaming and reordering differ.
    const auto a = import_model(original);
    const auto b = import_model(renamed);
    ASSERT_TRUE(a.has_value()) << shown(a);
    ASSERT_TRUE(b.has_value()) << shown(b);
    EXPECT_EQ(a->config, b->config);
    EXPECT_EQ(a->weights, b->weights);
  }
}

// Finds the first node with this name; when none has it, it records a non-fatal failure and
// returns nullptr.
onnx::NodeProto* node_named(onnx::ModelProto& model, std::string_view name) {
  for (onnx::NodeProto& node : *model.mutable_graph()->mutable_node()) {
    if (node.name() == name) return &node;
  }
  ADD_FAILURE() << "no node " << name;
  return nullptr;
}

// Sets a Constant node's value to one float.
void set_constant(onnx::ModelProto& model, std::string_view name, float value) {
  // Takes the node's first attribute as its tensor; raw and float data are both cleared so the one
  // float added is the tensor's only data.
  onnx::TensorProto& t = *node_named(model, name)->mutable_attribute(0)->mutable_t();
  t.clear_raw_data();
  t.clear_float_data();
  t.add_float_data(value);
}

// Other spellings of the same arithmetic import as the same stack: a scale
// as Mul by the reciprocal instead of Div, the attention scale on the scores
// instead of the queries.
TEST(OnnxImport, EquivalentSpellingsImportAlike) {
  struct Case {
    const char* name;
    const char* seed;
    std::function<void(onnx::ModelProto&)> edit;
  };
  const Case cases[] = {
      {"attention scale as Mul", "post_norm_relu_opset13.onnx",
       [](onnx::ModelProto& m) {
         node_named(m, "/layers.0/self_attn/Div_1")->set_op_type("Mul");
         // The seed divides by sqrt(4) = 2 (8 hidden over 2 heads gives 4 head columns), so Mul by
         // 0.5 is the same scale.
         set_constant(m, "/layers.0/self_attn/Constant_10", 0.5f);
       }},
      {"GeLU's division by sqrt 2 as Mul", "pre_norm_gelu_opset17_batch_first.onnx",
       [](onnx::ModelProto& m) {
         node_named(m, "/layers.0/Div")->set_op_type("Mul");
         // 0.70710677 is 1 / sqrt 2 in float, the reciprocal of the GeLU chain's divisor.
         set_constant(m, "/layers.0/Constant", 0.70710677f);
       }},
      {"attention scale on the scores", "post_norm_relu_opset13.onnx",
       [](onnx::ModelProto& m) {
         // A copy, not a pointer, because the node list is rebuilt below and the Div is inserted
         // from this copy.
         onnx::NodeProto div = *node_named(m, "/layers.0/self_attn/Div_1");
         onnx::NodeProto* product = node_named(m, "/layers.0/self_attn/MatMul_1");
         // Rewiring: the score product now reads what the Div read, the Div reads the product's
         // output, and Softmax reads the Div's output.
         product->set_input(0, div.input(0));
         div.set_input(0, product->output(0));
         node_named(m, "/layers.0/self_attn/Softmax")->set_input(0, div.output(0));
         // The Div moves to just after the score product.
         auto& nodes = *m.mutable_graph()->mutable_node();
         // The Div must follow the product because it now reads the product's output; a node that
         // reads a tensor no earlier node defines is refused as malformed.
         google::protobuf::RepeatedPtrField<onnx::NodeProto> reordered;
         for (const onnx::NodeProto& n : nodes) {
           if (n.name() == div.name()) continue;
           *reordered.Add() = n;
           if (n.name() == product->name()) *reordered.Add() = div;
         }
         // Swap puts the reordered list in place at once; the pointer to the product stays valid
         // while the loop reads it, since the graph is unchanged until the swap.
         nodes.Swap(&reordered);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto model = load(c.seed);
    // The unedited model is imported first, then edited in place, so both results come from the
    // same seed.
    const auto original = import_model(model);
    c.edit(model);
    const auto edited = import_model(model);
    ASSERT_TRUE(original.has_value()) << shown(original);
    ASSERT_TRUE(edited.has_value()) << shown(edited);
    EXPECT_EQ(edited->config, original->config);
    EXPECT_EQ(edited->weights, original->weights);
  }
}

TEST(OnnxImport, TheSequenceComesFromTheModelOrTheCaller) {
  // The dynamic seed has a symbolic sequence, so the caller's 11 sets both the config and the
  // input shape [11, 1, 8].
  const auto dynamic = import_onnx_file(SEEDS / "post_norm_gelu_opset14_dynamic.onnx", 11);
  ASSERT_TRUE(dynamic.has_value()) << dynamic.error().message();
  EXPECT_EQ(dynamic->config.sequence, 11);
  EXPECT_EQ(dynamic->interface.input_shape, (std::vector<std::uint64_t>{11, 1, 8}));

  // Without a sequence argument a static model supplies its own fixed sequence of 3.
  const auto static_model = import_onnx_file(SEEDS / "post_norm_relu_opset13.onnx");
  ASSERT_TRUE(static_model.has_value()) << static_model.error().message();
  EXPECT_EQ(static_model->config.sequence, 3);

  struct Case {
    const char* seed;
    std::optional<std::uint16_t> sequence;
    std::string reason;
  };
  // All three cases are DynamicShape errors: no sequence for a symbolic input, a sequence outside
  // 1 to 65535, and a sequence contradicting a fixed one.
  const Case cases[] = {
      {"post_norm_gelu_opset14_dynamic.onnx", std::nullopt,
       "the input \"x\" has shape [\"sequence\", 1, 8]: its sequence is symbolic, give the sequence length"},
      {"post_norm_gelu_opset14_dynamic.onnx", 0, "the sequence 0 is outside 1 to 65535"},
      {"post_norm_relu_opset13.onnx", 4,
       "the model fixes the sequence at 3 (input \"x\" [3, 1, 8]), but sequence 4 was asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto result = import_onnx_file(SEEDS / c.seed, c.sequence);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ImportErrorKind::DynamicShape);
    EXPECT_EQ(result.error().reason, c.reason);
  }
}

// Edits of a valid model and the one-line error each must give.
TEST(OnnxImport, ModelLevelErrorsAreOneLineNamingTheFile) {
  struct Case {
    const char* name;
    std::function<void(onnx::ModelProto&)> edit;
    ImportErrorKind kind;
    std::string reason;
  };
  // The first graph input's shape, mutable, for the shape edits below.
  const auto input_dims = [](onnx::ModelProto& m) {
    return m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
  };
  const Case cases[] = {
      {"opset 12", [](auto& m) { m.mutable_opset_import(0)->set_version(12); }, ImportErrorKind::Opset,
       "opset 12 is below 13, the lowest this importer reads (export with opset_version 13 to 17)"},
      {"opset 18", [](auto& m) { m.mutable_opset_import(0)->set_version(18); }, ImportErrorKind::Opset,
       "opset 18 is above 17, the highest this importer reads (export with opset_version 13 to 17)"},
      {"no default opset", [](auto& m) { m.mutable_opset_import(0)->set_domain("com.example"); },
       ImportErrorKind::Opset, "the model imports no opset of the default ONNX domain"},
      {"no graph", [](auto& m) { m.clear_graph(); }, ImportErrorKind::NotOnnx, "not an ONNX model: it has no graph"},
      {"batch 2", [&](auto& m) { input_dims(m)->mutable_dim(1)->set_dim_value(2); }, ImportErrorKind::DynamicShape,
       "the input \"x\" has shape [3, 2, 8]: the importer reads batch 1 only (export with a batch of 1)"},
      {"symbolic hidden", [&](auto& m) { input_dims(m)->mutable_dim(2)->set_dim_param("width"); },
       ImportErrorKind::DynamicShape,
       "the input \"x\" has shape [3, 1, \"width\"]: its hidden width must be a fixed number"},
      {"symbolic batch and sequence",
       [&](auto& m) {
         input_dims(m)->mutable_dim(0)->set_dim_param("s");
         input_dims(m)->mutable_dim(1)->set_dim_param("b");
       },
       ImportErrorKind::DynamicShape,
       "the input \"x\" has shape [\"s\", \"b\", 8]: only the sequence may be symbolic, the batch must be 1"},
      {"rank 4 input", [&](auto& m) { input_dims(m)->add_dim()->set_dim_value(1); }, ImportErrorKind::Unsupported,
       "the input \"x\" has shape [3, 1, 8, 1]; an encoder stack takes [sequence, batch, hidden] or [batch, "
       "sequence, hidden]"},
      {"two inputs", [](auto& m) { *m.mutable_graph()->add_input() = m.graph().input(0); },
       ImportErrorKind::Unsupported, "the graph has 2 inputs besides its initializers; an encoder stack has one"},
      {"an undefined tensor", [](auto& m) { m.mutable_graph()->mutable_node(2)->set_input(0, "nowhere"); },
       ImportErrorKind::Malformed,
       "node \"/layers.0/self_attn/Shape\" (Shape) reads \"nowhere\", which no initializer, input or earlier node "
       "defines"},
      {"an initializer short of its dimensions",
       [](auto& m) {
         onnx::TensorProto& t = *m.mutable_graph()->mutable_initializer(0);
         // Dropping 4 bytes leaves 92 bytes, where the dimensions need 24 values × 4 bytes = 96.
         t.set_raw_data(t.raw_data().substr(4));
       },
       ImportErrorKind::Malformed,
       "initializer \"layers.0.self_attn.in_proj_bias\": its raw data holds 92 bytes, its dimensions need 24 values "
       "of 4 bytes"},
      {"external data",
       [](auto& m) { m.mutable_graph()->mutable_initializer(0)->set_data_location(onnx::TensorProto::EXTERNAL); },
       ImportErrorKind::Malformed,
       "initializer \"layers.0.self_attn.in_proj_bias\": its data is stored outside the model (external data is not "
       "read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto model = load("post_norm_relu_opset13.onnx");
    c.edit(model);
    // With nullopt the model's own sequence is used, so each edit alone causes the error.
    // Model-level errors carry no node list, and their message is the file name, a colon and the
    // reason.
    const auto result = import_model(model, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message();
    EXPECT_EQ(result.error().reason, c.reason);
    EXPECT_EQ(result.error().message(), "edited.onnx: " + c.reason);
    EXPECT_TRUE(result.error().nodes.empty());
  }
}

TEST(OnnxImport, DamagedBytesAreRefusedWithTheirReason) {
  const std::vector<std::uint8_t> model = file_bytes(SEEDS / "post_norm_relu_opset13.onnx");
  ASSERT_GT(model.size(), 1000u);
  const auto import = [](std::span<const std::uint8_t> bytes) { return import_onnx_bytes(bytes, "m.onnx"); };

  // Cut at half its length the file ends inside the graph record.
  const auto half = import(std::span(model).first(model.size() / 2));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().kind, ImportErrorKind::Truncated);
  // The graph's record starts at byte 19 with a 2-byte length.
  const std::string message = half.error().message();
  EXPECT_EQ(message.substr(0, 52), "m.onnx: truncated: field 7 (graph) at byte 19 needs ");
  // The graph record's tag sits at byte 19 and its 2-byte length at 20 and 21, so its data starts
  // at byte 22. For a 2000-byte file, half is 1000 and 978 bytes remain.
  EXPECT_TRUE(message.ends_with(fmt::format(" bytes, {} remain", model.size() / 2 - 22))) << message;
  // Text: "i" reads as a fixed64 record of field 13, then "n" (byte 9) has
  // wire type 6, which protobuf does not have.
  const std::string text = "ir_version: 8\ngraph { }\n";
  // A text-format model fed in as bytes must be refused as not ONNX, not taken as a damaged binary
  // model.
  const auto textual = import(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_FALSE(textual.has_value());
  EXPECT_EQ(textual.error().kind, ImportErrorKind::NotOnnx);
  EXPECT_EQ(textual.error().reason, "not an ONNX model: byte 9 starts no protobuf record (wire type 6)");
  // An empty span has its own reason rather than a protobuf error.
  EXPECT_EQ(import({}).error().reason, "not an ONNX model: the file is empty");

  // Every cut of the file is refused with one line; none is read as a model.
  for (std::size_t length = 1; length < model.size(); length += 97) {
    const auto cut = import(std::span(model).first(length));
    ASSERT_FALSE(cut.has_value()) << length;
    EXPECT_EQ(cut.error().message().find('\n'), std::string::npos) << cut.error().message();
  }
  // Flipped bytes: refused or imported, never a crash (the fuzz target does
  // this at scale).
  for (std::size_t at = 0; at < model.size(); at += 61) {
    std::vector<std::uint8_t> flipped = model;
    flipped[at] ^= 0xa5;
    (void)import(flipped);
  }
  // A directory passes as a path but cannot be read as a file, which must give Unreadable.
  const auto directory = import_onnx_file(SEEDS);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ImportErrorKind::Unreadable);
}

// Nodes the patterns do not know are listed, every one, with what the
// importer saw and what it expected there.
TEST(OnnxImport, EveryNodeNotUnderstoodIsListed) {
  onnx::ModelProto model = load("pre_norm_gelu_opset17_batch_first.onnx");
  onnx::GraphProto& g = *model.mutable_graph();
  int erfs = 0;
  // Each Erf becomes an unknown Softsign with an alpha attribute, and each Softmax moves to
  // another domain, giving two unknown nodes per layer.
  for (onnx::NodeProto& node : *g.mutable_node()) {
    if (node.op_type() == "Erf") {
      node.set_op_type("Softsign");
      onnx::AttributeProto* a = node.add_attribute();
      a->set_name("alpha");
      a->set_type(onnx::AttributeProto::FLOAT);
      a->set_f(0.25f);
      ++erfs;
    }
    if (node.op_type() == "Softmax") node.set_domain("com.example");
  }
  // The two-layer seed has one Erf per layer.
  ASSERT_EQ(erfs, 2);
  const auto result = import_model(model);
  ASSERT_FALSE(result.has_value());
  const ImportError& error = result.error();
  EXPECT_EQ(error.kind, ImportErrorKind::Unsupported);
  ASSERT_EQ(error.nodes.size(), 4u) << error.message();
  // In graph order: layer 0's softmax and GeLU, then layer 1's.
  EXPECT_EQ(error.nodes[0].op_type, "com.example:Softmax");
  EXPECT_EQ(error.nodes[0].attributes, "axis=-1");
  EXPECT_EQ(error.nodes[1].name, "/layers.0/Erf");
  EXPECT_EQ(error.nodes[1].op_type, "Softsign");
  EXPECT_EQ(error.nodes[1].attributes, "alpha=0.25");
  // The batch-first seed gives [1, 3, 16]: batch 1, sequence 3 and the feed-forward width 16 of
  // the Div feeding the Erf.
  EXPECT_EQ(error.nodes[1].input_shapes, std::vector<std::string>{"/layers.0/Div_output_0: [1, 3, 16]"});
  EXPECT_EQ(error.nodes[1].expected,
            "the GeLU chain Div by sqrt 2, Erf, Add 1, Mul by the input, Mul by 0.5: here Erf, after "
            "\"/layers.0/Div\" (Div)");
  EXPECT_EQ(error.nodes[3].name, "/layers.1/Erf");
  // Reading went on past each of them, so nothing was left unread.
  EXPECT_EQ(error.reason, "4 nodes not understood");
  // One line for the summary and one per node.
  const std::string message = error.message();
  // A summary line plus four node lines gives five lines joined by four newlines, with none at the
  // end.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 4);
  EXPECT_NE(message.find("  node \"/layers.1/Erf\" (Softsign; alpha=0.25) inputs "), std::string::npos) << message;
}

TEST(OnnxImport, StructuralMismatchesNameTheStep) {
  struct Case {
    const char* name;
    std::function<void(onnx::ModelProto&)> edit;
    std::string reason_start;
  };
  const Case cases[] = {
      // The residual of the feed-forward block bypassed: out = norm2(ff(r)).
      {"a layer without its second residual",
       [](onnx::ModelProto& m) {
         // Both the mean and the subtraction of norm2 now read the feed-forward output directly,
         // so the second residual Add is bypassed.
         for (onnx::NodeProto& n : *m.mutable_graph()->mutable_node()) {
           if (n.name() == "/layers.0/norm2/ReduceMean") n.set_input(0, "/layers.0/linear2/Add_output_0");
           if (n.name() == "/layers.0/norm2/Sub") n.set_input(0, "/layers.0/linear2/Add_output_0");
         }
       },
       "\"/layers.0/norm2/Add_1\" (Add) (layer 1 from the end) ends neither a post-norm encoder layer"},
      // The attention scale doubled.
      {"a wrong attention scale",
       [](onnx::ModelProto& m) {
         for (onnx::NodeProto& n : *m.mutable_graph()->mutable_node()) {
           // Setting the scale constant to 1 means the scores are no longer divided by sqrt(4).
           if (n.name() == "/layers.0/self_attn/Constant_10") {
             onnx::TensorProto& t = *n.mutable_attribute(0)->mutable_t();
             t.clear_raw_data();
             t.add_float_data(1.0f);
           }
         }
       },
       "layer 0: the attention scales its scores by 1, not 1 / sqrt(4) (the head columns)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto model = load("post_norm_relu_opset13.onnx");
    c.edit(model);
    const auto result = import_model(model);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ImportErrorKind::Unsupported);
    // Only the start of each reason is compared; the rest may add detail.
    EXPECT_EQ(result.error().reason.substr(0, c.reason_start.size()), c.reason_start) << result.error().reason;
  }
}

TEST(OnnxImport, DebugFormsAndKindNames) {
  // The error is built directly, with an empty node list, to check its formatted form apart from
  // any import.
  const ImportError error{ImportErrorKind::Opset, "m.onnx", "opset 12 is below 13", {}};
  EXPECT_EQ(fmt::format("{}", error),
            "ImportError { kind: Opset, file: \"m.onnx\", reason: \"opset 12 is below 13\", nodes: [] }");
  // Kind names are lower case, with hyphens between words.
  EXPECT_EQ(kind_name(ImportErrorKind::DynamicShape), "dynamic-shape");
  EXPECT_EQ(kind_name(ImportErrorKind::NotOnnx), "not-onnx");
}

}  // namespace
}  // namespace vorn_onnx
