// The work functions of the tavun_http2_* rows (include/tavun/fn/http.def).
#pragma once

#include "value/pval.h"

namespace tavun::http2 {
Pval frame_pack(Pval type, Pval flags, Pval stream_id, Pval payload);
Pval frame_unpack(Pval data);
Pval hpack_encode(Pval headers);
Pval hpack_decode(Pval block);
Pval preface();
}  // namespace tavun::http2
