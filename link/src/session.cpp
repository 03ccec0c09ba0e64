// Interim: the session is not wired yet; every call refuses.
#include "link/link.h"

LinkSession* link_open(const char*, link_open_fn, void*) { return nullptr; }
int32_t link_close(LinkSession*) { return 0; }
int32_t link_stream_start(LinkSession*, link_sample_fn, void*) { return LINK_ERR_CLOSED; }
int32_t link_stream_stop(LinkSession*) { return LINK_ERR_CLOSED; }
int32_t link_file_load(LinkSession*, const char*, link_load_fn, void*) { return LINK_ERR_CLOSED; }
int32_t link_file_store(LinkSession*, const char*, link_store_fn, void*) { return LINK_ERR_CLOSED; }
int32_t link_query(LinkSession*, const char*, char*, int32_t) { return LINK_ERR_CLOSED; }
