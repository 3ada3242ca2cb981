#pragma once

#include "orvex_engine/entities/entity_records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The co-occurrence graph of a network's text and its force-directed layout.
// Pure computations on records.
namespace orvex::entities {

// A sentence of a text; offsets (code points into the text as given) are set
// by sentences_with_offsets only.
struct Sentence {
    std::string text;
    size_t start = 0;
    size_t end = 0;
};

// White-space runs become one blank, ". ", "! " and "? " break the text (the
// mark and blank dropped), pieces are trimmed and only those longer than 10
// characters are sentences.
std::vector<std::string> sentences(std::string_view text);
// The same sentences, each found in the text as given from the end of the
// previous one on (at that running position when it is not found as such).
std::vector<Sentence> sentences_with_offsets(std::string_view text);

// Finds which of a fixed list of names occur in a text as substrings (exact,
// case-sensitive, no word boundaries), in one pass over the text's bytes.
// Built once per graph; one object may be used from several threads at once.
class NameMatcher {
  public:
    explicit NameMatcher(const std::vector<std::string>& names);
    ~NameMatcher();
    NameMatcher(const NameMatcher&) = delete;
    NameMatcher& operator=(const NameMatcher&) = delete;

    // Indexes of the names found in the text, each once, in the order of the
    // end of their first occurrence. An empty name is found in every text.
    std::vector<size_t> find(std::string_view text) const;

    // Scratch space for many searches on one thread (find allocates its own).
    class Scan {
      public:
        explicit Scan(const NameMatcher& matcher);
        // As NameMatcher::find; the result is valid until the next call.
        const std::vector<size_t>& find(std::string_view text);

      private:
        const NameMatcher& matcher;
        std::vector<uint32_t> stamps;
        uint32_t mark = 0;
        std::vector<size_t> found;
    };

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

inline constexpr size_t MAX_MENTIONS = 3;
inline constexpr size_t SNIPPET_LIMIT = 120;  // characters before the ellipsis

struct EntityGraph {
    std::vector<EntityNodeRecord> nodes;
    std::vector<EntityEdgeRecord> edges;
};

// One node per classification entry (in its order, without positions), one
// edge per pair of names found in the same sentence, weighted by the number of
// such sentences. With segments, each node's segment_ids are those of the
// segments its (at most three) mention sentences overlap. Never fails.
EntityGraph build_entity_graph(const Classification& classification, std::string_view text,
                               const std::vector<TimeSegmentRecord>& segments = {});

// The instruction sets the layout's pair forces can be summed with. Each sums
// the same terms in the same order without fused multiply-add, so all give the
// same positions to the bit; `automatic` takes AVX2 where the processor has it
// (faster than AVX-512 there), else the widest it has.
// `avx512_emulated` is the AVX-512 kernel's arithmetic in AVX2 instructions,
// several times slower: never chosen by itself, it checks that kernel's sums on
// a processor without AVX-512.
enum class LayoutKernel { automatic, avx512, avx2, plain, avx512_emulated };

// The kernels this processor runs, widest first; `plain` is always among them
// (`avx512_emulated` is not listed).
const std::vector<LayoutKernel>& available_layout_kernels();
// The kernel a layout asking for `wanted` runs: `automatic` as above; a kernel
// the processor lacks gives the widest it has (`avx512_emulated` runs where AVX2 does).
LayoutKernel layout_kernel_for(LayoutKernel wanted);
// "AVX-512", "AVX2", "plain", "AVX-512 emulated" or "automatic".
const char* layout_kernel_name(LayoutKernel kernel);

struct LayoutOptions {
    double width = 800;
    double height = 600;
    int iterations = 100;
    uint64_t seed = 42;
    double spread_factor = 1.0;
    // Worker threads for the pair forces; 0 picks by the graph's size. The
    // positions are the same for every thread count.
    size_t threads = 0;
    LayoutKernel kernel = LayoutKernel::automatic;
};

// Sets x and y on every node (Fruchterman-Reingold: start positions drawn from
// the seed, all-pairs repulsion, edge attraction with weights capped at 3, a
// cooling step and a margin of 20 on every side). Nothing is set without nodes.
void force_directed_layout(std::vector<EntityNodeRecord>& nodes, const std::vector<EntityEdgeRecord>& edges,
                           const LayoutOptions& options = {});

}  // namespace orvex::entities
