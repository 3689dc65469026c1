pytest_plugins = ["s3cev40.pytest_plugin", "pytester"]
