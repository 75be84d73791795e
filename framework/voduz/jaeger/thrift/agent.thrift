# The Jaeger agent's UDP service (compact protocol, one message per datagram).

include "jaeger.thrift"

namespace cpp orvex.voduz.jaeger.jthrift

service Agent {
  oneway void emitBatch(1: jaeger.Batch batch)
}
