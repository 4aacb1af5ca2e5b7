/*
 * Gives the methods of `Dial` bodies that do no dialling and only raise an assertion naming the
 * method, so a call that ends up here stops with a clear message. None of them is a coroutine, so
 * the assertion is raised during the call itself and not when the future is awaited. They have no
 * return statement and depend on `raiseAssert` not returning.
 */
#include "libp2p/dial.h"

namespace ravo {

Future<void, DialErrors> Dial::connect(PeerId, std::vector<MultiAddress>, bool, bool, Direction) {
  raiseAssert("[Dial.connect] abstract method not implemented!");
}

Future<void, DialErrors> Dial::connectForHolePunch(PeerId, std::vector<MultiAddress>, Direction) {
  raiseAssert("[Dial.connectForHolePunch] abstract method not implemented!");
}

// Shares its message with the other `connect`, as the `dial` and `dialAndUpgrade` pairs do, so the
// text alone does not tell which overload was called.
Future<PeerId, DialErrors> Dial::connect(MultiAddress, bool) {
  raiseAssert("[Dial.connect] abstract method not implemented!");
}

Future<Rc<Connection>, DialErrors> Dial::dial(PeerId, std::vector<std::string>) {
  raiseAssert("[Dial.dial] abstract method not implemented!");
}

Future<Rc<Muxer>, CancelOnly> Dial::dialAndUpgrade(Opt<PeerId>, std::string, MultiAddress,
                                                   Direction) {
  raiseAssert("[Dial.dialAndUpgrade] abstract method not implemented!");
}

Future<Rc<Muxer>, DialAddrsErrors> Dial::dialAndUpgrade(Opt<PeerId>, std::vector<MultiAddress>,
                                                        Direction) {
  raiseAssert("[Dial.dialAndUpgrade] abstract method not implemented!");
}

Future<Rc<Connection>, DialErrors> Dial::dial(PeerId, std::vector<MultiAddress>,
                                              std::vector<std::string>, bool) {
  raiseAssert("[Dial.dial] abstract method not implemented!");
}

void Dial::addTransport(Rc<Transport>) {
  raiseAssert("[Dial.addTransport] abstract method not implemented!");
}

Future<Rc<Connection>> Dial::negotiateStream(Rc<Connection>, std::vector<std::string>) {
  raiseAssert("[Dial.negotiateStream] abstract method not implemented!");
}

Future<Opt<MultiAddress>, DialErrors> Dial::tryDial(PeerId, std::vector<MultiAddress>) {
  raiseAssert("[Dial.tryDial] abstract method not implemented!");
}

}  // namespace ravo
