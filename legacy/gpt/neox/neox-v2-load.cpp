// The second-generation GPT-NeoX loader: headers with or without par_res by
// the FileFormat, the oldest record type numbering under 400, and whole
// record names.

#include "neox-load.h"

#include "gpt-record-types.h"

using namespace legacy_gpt;

namespace {

struct neox_v2_policy : neox_policy<lib_v2, gpt_neox_v2_model> {
    static constexpr bool whole_names = true;

    static bool front(container_file & file, const char * loader, const std::string & fname,
                      const load_request & request, model & m, gpt_vocab & vocab) {
        const FileFormat f = request.format;
        // the seven-field headers carry no par_res: parallel but for 402
        const bool seven_fields = f == format_neox_v2_oldest || f == format_neox_v2 || f == format_neox_v2_no_parallel;
        m.hparams.par_res = f == format_neox_v2_no_parallel ? 0 : 1;
        return neox_read_front(file, loader, fname, !seven_fields, gpt_neox_v2_graph, -1, m.hparams, vocab);
    }
    static bool pool_size(const char * loader, const std::string &, const load_request &, const model & m,
                          ggml_v2_type wtype, size_t & pool) {
        pool = pool_of(loader, m, wtype, 512);
        return true;
    }
    static loader_rules rules(const char * loader, const load_request & request) {
        return {loader, shape_wording::padded, false, true, false,
                request.format == format_neox_v2_oldest ? v2_oldest_record_type_size : v2_record_type_size};
    }
};

} // namespace

ModelLoadStatus gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                       FileFormat file_format) {
    return gpt_load<neox_v2_policy>(__func__, fname, model, vocab, file_format);
}
