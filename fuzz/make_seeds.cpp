// SPDX-License-Identifier: MIT
// Writes the seed corpora of the fuzz targets: WAV files from the cases of
// the tests, and the real models with a few damaged copies.
// Usage: make_seeds WAV_DIR MODEL_DIR
#include <string>

#include "riff.h"

using namespace riff_files;

static void write(const std::string &dir, int &n, const bytes &b) { write_bytes(dir + "/seed" + std::to_string(n++), b); }

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    std::string wavs = argv[1], models = argv[2], shared = QUELT_SHARED_DIR;
    bytes jfk = wav_data_bytes(shared + "/audio/jfk.wav");
    if (jfk.size() < 32000) return 1;
    bytes speech(jfk.begin() + 9000, jfk.begin() + 9000 + 16000);  // half a second of speech
    std::vector<float> floats;
    for (size_t i = 0; i + 1 < speech.size(); i += 2) floats.push_back((int16_t)(speech[i] | speech[i + 1] << 8) / 32768.0f);
    chunk fmt14 = fmt();
    fmt14.body.resize(14);
    int n = 0;
    for (const bytes &b : {riff({fmt(), data(speech)}), riff({fmt(3, 1, 16000, 32), data(float_bytes(floats))}),
                           riff({{"junk", {1, 2, 3}}, fmt(), {"LIST", bytes(12, 'i')}, data(speech)}),
                           riff({fmt(1, 2), data(speech)}), riff({fmt(1, 1, 44100), data(speech)}),
                           riff({fmt(65534, 1, 16000, 16), data(speech)}), riff({fmt14, data(speech)}),
                           riff({fmt(), data(speech, 0xFFFFFFFF)}), riff({data(speech), fmt()}),
                           riff({fmt(), data({0, 0, 9})}), riff({fmt(), data({})})})
        write(wavs, n, b);
    n = 0;
    for (const char *name : {"ggml-silero-v6.2.0.bin", "ggml-silero-v5.1.2.bin"}) {
        bytes model = read_bytes(shared + "/models/" + name);
        if (model.size() < 1000) return 1;
        write(models, n, model);
        write(models, n, bytes(model.begin(), model.begin() + 106));
        write(models, n, bytes(model.begin(), model.end() - 1));
    }
    return 0;
}
