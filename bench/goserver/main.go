// The grpc-go baseline of dispatch_bench: bench.Direct served by grpc-go's generated service code,
// with the same control protocol as the C++ server modes.
//
// It listens on 127.0.0.1:0 and writes "port N\n" on file descriptor 4 once serving. Each line
// "stats" read from file descriptor 3 is answered on 4 with "stats CPU_NS ALLOCS THREADS SWITCHES\n":
// the process's user+system CPU time, the Go heap objects allocated so far, the thread count and
// the context switches of all its threads so far.
// End of input on 3 stops the server.
package main

import (
	"bufio"
	"context"
	"fmt"
	"io/ioutil"
	"net"
	"os"
	"runtime"
	"syscall"
	"time"

	"google.golang.org/grpc"

	pb "orvexbench/bench"
)

type server struct{}

func (server) Hello(ctx context.Context, req *pb.HelloRequest) (*pb.HelloReply, error) {
	return &pb.HelloReply{Message: "Hello " + req.Name}, nil
}

func (server) Count(req *pb.CountRequest, stream pb.Direct_CountServer) error {
	if req.HoldMs > 0 {
		select {
		case <-time.After(time.Duration(req.HoldMs) * time.Millisecond):
		case <-stream.Context().Done():
			return stream.Context().Err()
		}
	}
	reply := &pb.HelloReply{Message: "Hello " + req.Name}
	for i := int32(0); i < req.Count; i++ {
		if err := stream.Send(reply); err != nil {
			return err
		}
	}
	return nil
}

func stats() string {
	var ru syscall.Rusage
	_ = syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	cpu := ru.Utime.Nano() + ru.Stime.Nano()
	var ms runtime.MemStats
	runtime.ReadMemStats(&ms)
	threads := 0
	if entries, err := ioutil.ReadDir("/proc/self/task"); err == nil {
		threads = len(entries)
	}
	return fmt.Sprintf("stats %d %d %d %d\n", cpu, ms.Mallocs, threads, ru.Nvcsw+ru.Nivcsw)
}

func main() {
	ctl := os.NewFile(3, "ctl-in")
	out := os.NewFile(4, "ctl-out")
	lis, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "goserver: listen:", err)
		os.Exit(1)
	}
	s := grpc.NewServer()
	pb.RegisterDirectServer(s, server{})
	go func() {
		if err := s.Serve(lis); err != nil {
			fmt.Fprintln(os.Stderr, "goserver: serve:", err)
		}
	}()
	fmt.Fprintf(out, "port %d\n", lis.Addr().(*net.TCPAddr).Port)
	in := bufio.NewScanner(ctl)
	for in.Scan() {
		if in.Text() == "stats" {
			fmt.Fprint(out, stats())
		}
	}
	s.Stop()
}
