// Proves the ONNX Runtime library is present: load it, create and release an environment.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

TEST(OnnxRuntimeSmoke, CreatesAnEnvironment) {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  ASSERT_NE(api, nullptr);
  OrtEnv* env = nullptr;
  OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "velmora-smoke", &env);
  ASSERT_EQ(st, nullptr) << api->GetErrorMessage(st);
  ASSERT_NE(env, nullptr);
  api->ReleaseEnv(env);
  EXPECT_STREQ(OrtGetApiBase()->GetVersionString(), "1.29.0");
}
