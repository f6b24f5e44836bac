/* A stand-in for the LocalVQE library, built only for the tests. Its model file chooses its
 * behaviour, as key=value words: hop=N rate=N open=0|1 refuse_every=N. Its processing is
 * out = 0.5 * mic - 0.25 * far, so a test can predict every sample. Extra functions named
 * fake_localvqe_* let a test see what the loader did to it. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct options {
    char model[4096];
    int threads;
};

struct engine {
    int hop;
    int rate;
    int refuse_every;
    long frames;
};

static int live_engines;
static int resets;
static int last_threads;
static int options_live;

void* localvqe_options_new(void) {
    ++options_live;
    return calloc(1, sizeof(struct options));
}

void localvqe_options_set_model_path(void* o, const char* path) {
    snprintf(((struct options*)o)->model, sizeof ((struct options*)o)->model, "%s", path);
}

void localvqe_options_set_threads(void* o, int threads) { ((struct options*)o)->threads = threads; }

void localvqe_options_free(void* o) {
    --options_live;
    free(o);
}

void* localvqe_new_with_options(void* o) {
    const struct options* opts = o;
    FILE* f = fopen(opts->model, "r");
    if (!f) return NULL;
    struct engine e = {256, 16000, 0, 0};
    int open = 1;
    char word[128];
    while (fscanf(f, "%127s", word) == 1) {
        sscanf(word, "hop=%d", &e.hop);
        sscanf(word, "rate=%d", &e.rate);
        sscanf(word, "open=%d", &open);
        sscanf(word, "refuse_every=%d", &e.refuse_every);
    }
    fclose(f);
    last_threads = opts->threads;
    if (!open) return NULL;
    struct engine* made = malloc(sizeof *made);
    *made = e;
    ++live_engines;
    return made;
}

int localvqe_hop_length(void* e) { return ((struct engine*)e)->hop; }

int localvqe_sample_rate(void* e) { return ((struct engine*)e)->rate; }

int localvqe_process_frame_f32(void* p, const float* mic, const float* far, uint32_t hop,
                               float* out) {
    struct engine* e = p;
    ++e->frames;
    if (e->refuse_every > 0 && e->frames % e->refuse_every == 0) return 1;
    for (uint32_t i = 0; i < hop; ++i) out[i] = 0.5f * mic[i] - 0.25f * far[i];
    return 0;
}

#ifndef FAKE_LOCALVQE_WITHOUT_RESET
void localvqe_reset(void* e) {
    ((struct engine*)e)->frames = 0;
    ++resets;
}
#endif

void localvqe_free(void* e) {
    --live_engines;
    free(e);
}

int fake_localvqe_live_engines(void) { return live_engines; }
int fake_localvqe_resets(void) { return resets; }
int fake_localvqe_last_threads(void) { return last_threads; }
int fake_localvqe_live_options(void) { return options_live; }
