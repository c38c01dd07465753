-- A 4 KiB POST for wrk, echoed by the robot stub.
wrk.method = "POST"
wrk.body = string.rep("p", 4096)
wrk.headers["Content-Type"] = "application/octet-stream"
