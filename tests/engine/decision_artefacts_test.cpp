// Loading the decision artefacts: safetensors files, the surt head, the pellan readout with its
// manifest and calibration, and the llama engine's two decision constructors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decision_support.hpp"
#include "engine/decision_head.hpp"
#include "engine/decision_readout.hpp"
#include "engine/llama.hpp"
#include "engine/safetensors.hpp"
#include "fakes/recording_shell.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

using testing::f32_tensor;
using testing::safetensors_file;
using testing::TensorSpec;

// Gives n floats rising by one from start: seq(3) is 0.5, 1.5, 2.5 and seq(6, -1.0f) runs from -1
// to 4. The values within a tensor all differ, so a wrong order shows in a comparison, and they
// are small enough for a float to hold exactly.
std::vector<float> seq(std::size_t n, float start = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// A head with dp = 3, dim = 2 unless changed by the edit.
std::vector<TensorSpec> head_tensors() {
  // Each weight has dp * dim = 3 * 2 = 6 values and each bias has dp = 3. The temperature tensor
  // has a second value, 9.0, to show that the first one, 0.5, is what gets loaded.
  return {f32_tensor("q.weight", seq(6)), f32_tensor("q.bias", seq(3)), f32_tensor("k.weight", seq(6, -1.0f)),
          f32_tensor("k.bias", seq(3)), f32_tensor("temperature", {0.5f, 9.0f})};
}

// Swaps in the tensor of the same name and leaves the order as it was. A name that is not in the
// list changes nothing, so a misspelt one would leave the head valid. The list is taken by value,
// which lets calls be nested to change two tensors.
std::vector<TensorSpec> replaced(std::vector<TensorSpec> t, TensorSpec with) {
  for (auto& x : t)
    if (x.name == with.name) x = with;
  return t;
}

// Drops the tensor of that name, so the file stays well formed and just lacks one entry.
std::vector<TensorSpec> without(std::vector<TensorSpec> t, const std::string& name) {
  std::erase_if(t, [&](const TensorSpec& x) { return x.name == name; });
  return t;
}

TEST(SafeTensors, ReadsUnalignedDataAndChecksEveryRange) {
  // The paddings 0 to 3 are as many as the positions a four-byte float can have relative to its
  // alignment. The values must come out the same for each.
  for (std::size_t pad = 0; pad < 4; ++pad) {
    auto st = SafeTensors::parse(safetensors_file({f32_tensor("a", {1.5f, -2.25f}), f32_tensor("b", {3.0f})}, pad));
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_f32(st.value(), "a").value(), (std::vector<float>{1.5f, -2.25f}));
    EXPECT_EQ(read_f32(st.value(), "b").value(), (std::vector<float>{3.0f}));
  }
  // Kept as the counterpart to the broken files: it is parsed at the end of the test and must be
  // accepted.
  auto good = safetensors_file({f32_tensor("a", {1.0f, 2.0f})});
  // Writes the length as eight bytes with the lowest first, as the format's leading field wants
  // it. For 1000, which is 0x3E8, the bytes are e8 03 and then six zeros.
  auto header_len = [](std::uint64_t n) {
    std::string s;
    for (int k = 0; k < 8; ++k) s.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
    return s;
  };
  auto hdr = [&](const std::string& h, const std::string& data) { return header_len(h.size()) + h + data; };
  // Each row breaks one rule. Offsets count from the start of the data, so [0,16] over 8 bytes
  // runs past it, and shape [3] needs 3 * 4 = 12 bytes where its range has 8. The last row's shape
  // multiplies to 2^64 elements, more than a 64-bit count can hold, and must still be reported as
  // a mismatch. The three-byte row passes its length to the string, since a plain literal would
  // end at its first zero byte.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "too short"},
      {std::string("\x05\x00\x00", 3), "too short"},
      {header_len(1000) + "{}", "past the end"},
      {header_len(~0ull) + "{}", "too large"},
      {hdr("{not json", ""), "not JSON"},
      {hdr("[1]", ""), "not a JSON object"},
      {hdr(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}})", std::string(8, '\0')), "past the data"},
      {hdr(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0')), "do not hold its shape"},
      {hdr(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", std::string(8, '\0')), "bad data_offsets"},
      {hdr(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", std::string(8, '\0')), "bad shape entry"},
      {hdr(R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0')), "unknown dtype Q4"},
      {hdr(R"({"a":{"dtype":"F32","shape":[2]}})", std::string(8, '\0')), "no data_offsets"},
      {hdr(R"({"a":{"shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0')), "no dtype"},
      {hdr(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "do not hold its shape"},
  };
  for (const auto& [bytes, reason] : bad) {
    auto st = SafeTensors::parse(bytes);
    // An ASSERT, so that error() is not read from a result that succeeded.
    ASSERT_FALSE(st.ok()) << reason;
    // The reason need only occur within the message, which leaves the parser free to add details
    // around it.
    EXPECT_NE(st.error().find(reason), std::string::npos) << st.error();
  }
  ASSERT_TRUE(SafeTensors::parse(good).ok());
}

TEST(DecisionHead, LoadsAValidHead) {
  // The padding of 1 puts the whole head through the unaligned reading as well.
  auto h = DecisionHead::from_bytes(safetensors_file(head_tensors(), 1));
  ASSERT_TRUE(h.ok()) << h.error();
  // The file has no fields for the sizes. They follow from the lengths: q.bias has 3 values, so dp
  // is 3, and q.weight has 6, so dim is 6 / 3 = 2.
  EXPECT_EQ(h->dp, 3u);
  EXPECT_EQ(h->dim, 2u);
  EXPECT_EQ(h->temperature, 0.5f);
  EXPECT_EQ(h->k_weight, seq(6, -1.0f));
  // project: bias + W·h accumulated wide, row-major rows of dim weights.
  auto out = DecisionHead::project(h->q_weight, h->q_bias, 2, 3, std::vector<float>{1.0f, 2.0f});
  // The terms are the bias, then each weight times its input. Row 0 has weights 0.5 and 1.5, which
  // gives 0.5 + 0.5 * 1 + 1.5 * 2 = 4; the other rows give 11 and 18. Read by columns, row 0 would
  // take 0.5 and 3.5 and give 8, so a transposed layout fails.
  EXPECT_EQ(out, (std::vector<float>{0.5f + 0.5f + 3.0f, 1.5f + 2.5f + 7.0f, 2.5f + 4.5f + 11.0f}));
}

TEST(DecisionHead, LoadErrorsInCheckOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The half-width rows carry two bytes per element (6 * 2 = 12), so the file itself is valid and
  // the dtype alone is at fault. In the shape rows dp is the length of q.bias and dim is that of
  // q.weight divided by it, rounded down: 8 / 3 gives 2 and 10 / 3 gives 3, and both leave a
  // remainder. A short k tensor is reported with the sizes taken from q. Empty biases must give
  // dim=0 and not a division by zero.
  const std::vector<std::pair<std::vector<TensorSpec>, std::string>> cases = {
      {replaced(head_tensors(), {"q.weight", "F16", {6}, std::string(12, '\0')}),
       "safetensors 张量 q.weight 非 f32（F16），导出侧需转 f32"},
      {replaced(head_tensors(), {"k.bias", "BF16", {3}, std::string(6, '\0')}),
       "safetensors 张量 k.bias 非 f32（BF16），导出侧需转 f32"},
      {without(head_tensors(), "k.weight"), "safetensors 缺张量 k.weight"},
      {without(head_tensors(), "temperature"), "safetensors 缺张量 temperature"},
      {replaced(head_tensors(), f32_tensor("temperature", {0.0f})), "head.pt temperature 非法"},
      {replaced(head_tensors(), f32_tensor("temperature", {-1.0f})), "head.pt temperature 非法"},
      {replaced(head_tensors(), f32_tensor("temperature", {nan})), "head.pt temperature 非法"},
      {replaced(head_tensors(), f32_tensor("temperature", {inf})), "head.pt temperature 非法"},
      {replaced(head_tensors(), f32_tensor("temperature", {})), "head.pt temperature 非法"},
      // the temperature is checked before the shapes
      {replaced(replaced(head_tensors(), f32_tensor("temperature", {0.0f})), f32_tensor("q.bias", {})),
       "head.pt temperature 非法"},
      {replaced(replaced(head_tensors(), f32_tensor("q.weight", seq(8))), f32_tensor("k.weight", seq(8))),
       "head.pt 形状不合法: dp=3 dim=2"},
      {replaced(replaced(head_tensors(), f32_tensor("q.weight", seq(10))), f32_tensor("k.weight", seq(10))),
       "head.pt 形状不合法: dp=3 dim=3"},
      {replaced(head_tensors(), f32_tensor("k.bias", seq(2))), "head.pt 形状不合法: dp=3 dim=2"},
      {replaced(head_tensors(), f32_tensor("k.weight", seq(4))), "head.pt 形状不合法: dp=3 dim=2"},
      {replaced(replaced(head_tensors(), f32_tensor("q.weight", {})), f32_tensor("k.weight", {})),
       "head.pt 形状不合法: dp=3 dim=0"},
      {replaced(replaced(head_tensors(), f32_tensor("q.bias", {})), f32_tensor("k.bias", {})),
       "head.pt 形状不合法: dp=0 dim=0"},
  };
  for (const auto& [tensors, error] : cases) {
    auto h = DecisionHead::from_bytes(safetensors_file(tensors));
    ASSERT_FALSE(h.ok()) << error;
    // The whole message is compared, sizes included, so a change in the wording or in the order of
    // the checks fails here.
    EXPECT_EQ(h.error(), error);
  }
  // Offsets past the end of the file: not a safetensors file at all.
  std::string cut = safetensors_file(head_tensors());
  // Takes off the size of one float, so the header now describes more data than the file holds.
  cut.resize(cut.size() - 4);
  // The parser's own reason is not passed on: a file that cannot be parsed gets one general
  // message.
  EXPECT_EQ(DecisionHead::from_bytes(cut).error(), "head 权重不是合法 safetensors");
  EXPECT_EQ(DecisionHead::load("/nonexistent/head.safetensors").error(), "读取 head 权重失败: /nonexistent/head.safetensors");
}

// Three contents that load together. The cases below replace one of them at a time, so an error
// can be traced to the file that was changed.
struct ReadoutFiles {
  std::string readout = safetensors_file({f32_tensor("weight", seq(12))});  // 3 codes x 4
  // Has keys the loader must pass over, "label" and "other", and codes without a label.
  std::string manifest = R"({"codes": [{"code": "A", "label": "x"}, {"code": "B"}, {"code": "C"}], "other": 1})";
  std::string calibration = R"({"fit": {"temperature": 2}})";
};

TEST(PellanReadout, LoadsAndChecksEachFile) {
  ReadoutFiles f;
  // The sizes come from two files: the manifest's 3 codes are the rows, and the 12 weights give
  // hidden = 12 / 3 = 4.
  auto r = PellanReadout::from_contents(f.readout, f.manifest, f.calibration);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->codes, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(r->hidden, 4u);
  EXPECT_EQ(r->temperature, 2.0);  // an integer temperature is read as 2.0

  std::string codes257 = R"({"codes": [)";
  // Builds c0 to c256, with a comma before each entry but the first.
  for (int i = 0; i < 257; ++i) codes257 += std::string(i ? "," : "") + R"({"code": "c)" + std::to_string(i) + "\"}";
  codes257 += "]}";
  // The count of codes is checked before the shape: 257 codes do not fit 12 weights either, yet
  // the count is what gets reported, and an empty list is refused before anything is divided by
  // it. 13 weights over 3 rows give hidden=4 with one left over, and 2 weights give hidden=0. The
  // temperature 1e999 is too large for a double, so it fails as invalid JSON and not as a bad
  // temperature.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"nonsense", f.manifest, f.calibration, "readout 不是合法 safetensors"},
      {safetensors_file({f32_tensor("w", seq(12))}), f.manifest, f.calibration, "safetensors 缺张量 weight"},
      {safetensors_file({{"weight", "F16", {2}, std::string(4, '\0')}}), f.manifest, f.calibration,
       "safetensors 张量 weight 非 f32（F16），导出侧需转 f32"},
      {f.readout, "{codes", f.calibration, "readout manifest 非合法 JSON"},
      {f.readout, R"({"codes": {}})", f.calibration, "readout manifest 缺 codes 数组"},
      {f.readout, R"([])", f.calibration, "readout manifest 缺 codes 数组"},
      {f.readout, R"({"codes": [{"code": 1}]})", f.calibration, "readout manifest codes 项缺 code 字段"},
      {f.readout, R"({"codes": ["A"]})", f.calibration, "readout manifest codes 项缺 code 字段"},
      {f.readout, R"({"codes": []})", f.calibration, "readout codes 数量非法: 0"},
      {f.readout, codes257, f.calibration, "readout codes 数量非法: 257"},
      {f.readout, f.manifest, "{", "calibration 非合法 JSON"},
      {f.readout, f.manifest, R"({"fit": {"temperature": 0}})", "calibration 缺合法 fit.temperature"},
      {f.readout, f.manifest, R"({"fit": {"temperature": -1}})", "calibration 缺合法 fit.temperature"},
      {f.readout, f.manifest, R"({"fit": {"temperature": "2"}})", "calibration 缺合法 fit.temperature"},
      {f.readout, f.manifest, R"({"fit": {}})", "calibration 缺合法 fit.temperature"},
      {f.readout, f.manifest, R"({"temperature": 1})", "calibration 缺合法 fit.temperature"},
      {f.readout, f.manifest, R"({"fit": {"temperature": 1e999}})", "calibration 非合法 JSON"},
      {safetensors_file({f32_tensor("weight", seq(13))}), f.manifest, f.calibration, "readout 形状不合法: rows=3 hidden=4"},
      {safetensors_file({f32_tensor("weight", seq(2))}), f.manifest, f.calibration, "readout 形状不合法: rows=3 hidden=0"},
  };
  for (const auto& [readout, manifest, calibration, error] : cases) {
    auto bad = PellanReadout::from_contents(readout, manifest, calibration);
    ASSERT_FALSE(bad.ok()) << error;
    EXPECT_EQ(bad.error(), error);
  }
}

// Starts with an empty folder and adds one file at a time. Each load must then name the next
// missing file, which fixes the order as readout, manifest, calibration.
TEST(PellanReadout, FileErrorsNameThePathInOrder) {
  testing::TempDir dir;
  ReadoutFiles f;
  const auto ro = dir.path() / "readout.safetensors";
  const auto ma = dir.path() / "manifest.json";
  const auto ca = dir.path() / "calibration.json";
  auto r1 = PellanReadout::load(ro, ma, ca);
  EXPECT_EQ(r1.error(), "读取 readout 失败: " + util::path_text(ro));
  ASSERT_TRUE(util::atomic_write(ro, f.readout).ok());
  EXPECT_EQ(PellanReadout::load(ro, ma, ca).error(), "读取 readout manifest 失败: " + util::path_text(ma));
  ASSERT_TRUE(util::atomic_write(ma, f.manifest).ok());
  EXPECT_EQ(PellanReadout::load(ro, ma, ca).error(), "读取 calibration 失败: " + util::path_text(ca));
  ASSERT_TRUE(util::atomic_write(ca, f.calibration).ok());
  // With all three in place the load succeeds, so the errors before came from the missing files
  // and not from their contents.
  EXPECT_TRUE(PellanReadout::load(ro, ma, ca).ok());
}

// Checks that a constructor puts its own prefix and the file's path in front of the loader's
// error. Each failing call has one bad file among good ones, so the message can come from that
// file alone.
TEST(DecisionConstructors, WrapTheArtefactErrors) {
  testing::AppFixture fx;
  testing::TempDir dir;
  const auto head = dir.path() / "head.safetensors";
  const auto tok = dir.path() / "tokenizer.json";
  const auto no_marker = dir.path() / "tokenizer-no-box.json";
  const auto broken_tok = dir.path() / "broken.json";
  ASSERT_TRUE(util::atomic_write(head, safetensors_file(head_tensors())).ok());
  ASSERT_TRUE(util::atomic_write(tok, testing::byte_tokenizer_json()).ok());
  // The argument names the marker to leave out. The tokenizer is otherwise usable, so loading it
  // succeeds and the search for the special markers is what fails.
  ASSERT_TRUE(util::atomic_write(no_marker, testing::byte_tokenizer_json("<|box_end|>")).ok());
  ASSERT_TRUE(util::atomic_write(broken_tok, R"({"model": {"type": "WordPiece"}})").ok());
  const auto bad_head = dir.path() / "bad-head.safetensors";
  ASSERT_TRUE(util::atomic_write(bad_head, safetensors_file(replaced(head_tensors(), f32_tensor("temperature", {0.0f})))).ok());

  auto ok = LlamaEngine::new_with_decision(fx.handle(), 8090, nullptr, head, tok);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // get_if takes a pointer to the variant, hence the dereference and the address. It yields null
  // if the engine holds the other kind of decision, which the next line catches before surt is
  // used.
  const auto* surt = std::get_if<SurtDecision>(&*ok.value()->decision());
  ASSERT_TRUE(surt);
  // The markers are compared by position, and the order is not the obvious one: the
  // fill-in-the-middle suffix comes last, after the two box markers.
  EXPECT_EQ(surt->marker_ids, (std::array<std::uint32_t, 5>{testing::kFimPrefix, testing::kFimMiddle,
                                                            testing::kBoxStart, testing::kBoxEnd, testing::kFimSuffix}));
  EXPECT_EQ(surt->head->dim, 2u);

  const std::string hp = util::path_text(head), bp = util::path_text(bad_head);
  const std::string tp = util::path_text(tok), np = util::path_text(no_marker), brp = util::path_text(broken_tok);
  EXPECT_EQ(LlamaEngine::new_with_decision(fx.handle(), 8090, nullptr, bad_head, tok).error(),
            "决策模型 head 权重加载失败 " + bp + ": head.pt temperature 非法");
  EXPECT_EQ(LlamaEngine::new_with_decision(fx.handle(), 8090, nullptr, head, no_marker).error(),
            "决策模型 tokenizer 缺特殊标记 " + np + ": tokenizer 缺特殊标记 <|box_end|>");
  // The file is named twice, by its full path from the constructor and by its bare name from the
  // tokenizer loader.
  EXPECT_EQ(LlamaEngine::new_with_decision(fx.handle(), 8090, nullptr, head, broken_tok).error(),
            "决策模型 tokenizer 加载失败 " + brp + ": broken.json: unsupported model type `WordPiece`");
  // The path of a missing head appears twice as well, since DecisionHead::load already puts it in
  // its own message.
  EXPECT_EQ(LlamaEngine::new_with_decision(fx.handle(), 8090, nullptr, dir.path() / "none", tok).error(),
            "决策模型 head 权重加载失败 " + util::path_text(dir.path() / "none") +
                ": 读取 head 权重失败: " + util::path_text(dir.path() / "none"));

  ReadoutFiles f;
  const auto ro = dir.path() / "readout.safetensors";
  const auto ma = dir.path() / "manifest.json";
  const auto ca = dir.path() / "calibration.json";
  ASSERT_TRUE(util::atomic_write(ro, f.readout).ok());
  ASSERT_TRUE(util::atomic_write(ma, f.manifest).ok());
  // A calibration that parses but has a temperature of 0. It is overwritten with the valid one
  // after the first check.
  ASSERT_TRUE(util::atomic_write(ca, R"({"fit": {"temperature": 0}})").ok());
  // The prefix names the readout's path although the calibration is at fault. The three artefacts
  // share one prefix, and the inner message tells which of them failed.
  EXPECT_EQ(LlamaEngine::new_with_pellan(fx.handle(), 8090, nullptr, ro, ma, ca, tok).error(),
            "pellan 读出工件加载失败 " + util::path_text(ro) + ": calibration 缺合法 fit.temperature");
  ASSERT_TRUE(util::atomic_write(ca, f.calibration).ok());
  // The artefacts are valid by now, so the call gets as far as the tokenizer.
  EXPECT_EQ(LlamaEngine::new_with_pellan(fx.handle(), 8090, nullptr, ro, ma, ca, broken_tok).error(),
            "pellan 决策 tokenizer 加载失败 " + brp + ": broken.json: unsupported model type `WordPiece`");
  auto pellan = LlamaEngine::new_with_pellan(fx.handle(), 8090, nullptr, ro, ma, ca, tok);
  ASSERT_TRUE(pellan.ok()) << pellan.error();
  // The same accessor serves both constructors, and the alternative it holds tells which kind of
  // decision the engine was built for.
  EXPECT_TRUE(std::holds_alternative<PellanDecision>(*pellan.value()->decision()));
}

}  // namespace
}  // namespace orvanta::engine
