#include "vidadedav/pkg/storage/cloud/sigv4.h"

#include <gtest/gtest.h>

namespace cloud {
namespace {

// The worked example of the S3 signing documentation: GET /test.txt with a Range header.
TEST(SigV4, DocumentedGetObjectExample) {
  SignInput in;
  in.method = "GET";
  in.canonicalUri = "/test.txt";
  in.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                {"range", "bytes=0-9"},
                {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                {"x-amz-date", "20130524T000000Z"}};
  in.payloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  in.accessKey = "AKIAIOSFODNN7EXAMPLE";
  in.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  in.region = "us-east-1";
  in.amzDate = "20130524T000000Z";
  EXPECT_EQ(SignV4(in),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, HashAndPathEncoding) {
  EXPECT_EQ(HexSha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(UriEncodePath("/b/r/31/d 1/c+1/x~y.ts"), "/b/r/31/d%201/c%2B1/x~y.ts");
  EXPECT_EQ(UriEncodePath("/b/中"), "/b/%E4%B8%AD");
}

}  // namespace
}  // namespace cloud
