#pragma once
// ICC profiles for tests, made with Little CMS at test time: sRGB, D50 Lab, gray.
#include <lcms2.h>

#include <string>

namespace folaria::interpret::testing {

inline std::string save_profile(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::string out(n, '\0');
  cmsSaveProfileToMem(p, out.data(), &n);
  cmsCloseProfile(p);
  return out;
}
inline std::string srgb_profile() { return save_profile(cmsCreate_sRGBProfile()); }
inline std::string lab_profile() { return save_profile(cmsCreateLab4Profile(nullptr)); }
inline std::string gray_profile() {
  cmsToneCurve* c = cmsBuildGamma(nullptr, 2.2);
  std::string p = save_profile(cmsCreateGrayProfile(cmsD50_xyY(), c));
  cmsFreeToneCurve(c);
  return p;
}
// The device-model field of the header (bytes 52..55) set to "sRGB".
inline std::string marked_srgb(std::string p) {
  p.replace(52, 4, "sRGB");
  return p;
}

}  // namespace folaria::interpret::testing
