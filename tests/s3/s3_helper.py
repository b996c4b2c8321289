#!/usr/bin/python3
"""Test helper for the S3 upload tests (Debian python3-boto3).

  s3_helper.py setup moto|s3rver ENDPOINT BUCKET   -> prints "ACCESS_KEY SECRET_KEY"
  s3_helper.py list ENDPOINT KEY SECRET BUCKET     -> prints "object-key size" lines
"""
import json
import sys

import boto3
import botocore.config

REGION = "us-east-1"
PATH_STYLE = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1})


def s3(endpoint, key, secret):
    return boto3.client("s3", endpoint_url=endpoint, region_name=REGION, aws_access_key_id=key,
                        aws_secret_access_key=secret, config=PATH_STYLE)


def setup(kind, endpoint, bucket):
    if kind == "moto":
        # The server checks signatures after its first three requests: these three make the user.
        iam = boto3.client("iam", endpoint_url=endpoint, region_name=REGION, aws_access_key_id="setup",
                           aws_secret_access_key="setup")
        iam.create_user(UserName="recorder")
        k = iam.create_access_key(UserName="recorder")["AccessKey"]
        policy = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}
        iam.put_user_policy(UserName="recorder", PolicyName="s3", PolicyDocument=json.dumps(policy))
        key, secret = k["AccessKeyId"], k["SecretAccessKey"]
    else:
        key, secret = "S3RVER", "S3RVER"
    s3(endpoint, key, secret).create_bucket(Bucket=bucket)
    print(key, secret)


def list_objects(endpoint, key, secret, bucket):
    res = s3(endpoint, key, secret).list_objects_v2(Bucket=bucket)
    for o in res.get("Contents", []):
        print(o["Key"], o["Size"])


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "setup":
        setup(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "list":
        list_objects(*sys.argv[2:6])
    else:
        sys.exit("unknown command " + cmd)
