/*
 * Wraps the generators of tools/fingers.h for code that works on the engine's Minutia, converting
 * on the way in and out. The conversions draw nothing, so a seed gives the same fingers and
 * impressions in either form.
 */
#include "tools/synthetic.h"

#include "template/encode.h"

namespace velquist {
namespace synth {
namespace {

Minutia Engine_Form(const VelquistMinutia& m) {
    Minutia e{};
    e.x = m.x;
    e.y = m.y;
    // The narrowing loses nothing on generated minutiae, whose directions are wrapped to 0..239
    // and whose kinds are 1 or 2.
    e.direction = uint8_t(m.direction);
    e.kind = uint8_t(m.kind);
    e.feature_word = uint32_t(m.feature_word);
    return e;
}

std::vector<Minutia> Engine_Form(const std::vector<VelquistMinutia>& minutiae) {
    std::vector<Minutia> out;
    out.reserve(minutiae.size());
    for (const VelquistMinutia& m : minutiae) out.push_back(Engine_Form(m));
    return out;
}

}  // namespace

Finger Make_Finger(Rng& rng, int minutia_count) {
    return Finger{Engine_Form(generated::Make_Finger(rng, minutia_count).minutiae)};
}

std::vector<Minutia> Make_Impression(const Finger& finger, Rng& rng, const ImpressionNoise& noise) {
    generated::Finger f;
    f.minutiae.reserve(finger.minutiae.size());
    for (const Minutia& m : finger.minutiae)
        f.minutiae.push_back(VelquistMinutia{m.x, m.y, m.direction, m.kind, int32_t(m.feature_word)});
    return Engine_Form(generated::Make_Impression(f, rng, noise));
}

TemplateRecord To_Record(const std::vector<Minutia>& minutiae) {
    TemplateRecord record;
    Encode_Minutiae(minutiae.data(), int(minutiae.size()), record);
    return record;
}

// Records are drawn one after another, so a gallery of 10 equals the first 10 of a larger one from
// the same seed. count must not be negative, as reserve takes it unsigned.
std::vector<TemplateRecord> Make_Gallery(uint64_t seed, int count) {
    std::vector<TemplateRecord> gallery;
    gallery.reserve(size_t(count));
    generated::Unrelated unrelated(seed);
    for (int k = 0; k < count; ++k) gallery.push_back(To_Record(Engine_Form(unrelated.Next())));
    return gallery;
}

}  // namespace synth
}  // namespace velquist
